/*
 * kelvanor.h: the C interface of the Kelvanor security engine (library libkelvanor).
 *
 * A host program builds one engine for its whole process with kelvanor_init, then scans
 * files and directories against the signature set, lists the quarantine and reads the local
 * firewall policy. Build and link with
 *
 *     cc app.c $(pkg-config --cflags --libs kelvanor)
 *
 * with PKG_CONFIG_PATH naming the absolute folder LIBDIR/pkgconfig of the installed copy,
 * LIBDIR being the folder the library was installed in (PREFIX/lib by default; a
 * distribution's build may choose another, such as /usr/lib/x86_64-linux-gnu). When the
 * system's loader does not search LIBDIR by itself (a prefix of one's own), the flags include
 * a run-time path to it, so the program finds the library from any working folder; in one of
 * the system's library folders they need none.
 *
 * The engine
 *   kelvanor_init builds the engine on a data directory: its own signature database (which
 *   keeps its state in the folder "signatures" under the data directory), a scanner with
 *   the default settings, the quarantine store in the folder "quarantine" (created with the
 *   data directory when they do not exist), and a firewall holding its default rules. There
 *   is one engine per process; it lives until the process ends and there is no shutdown
 *   call. A failed kelvanor_init leaves no engine, so it may be called again; once one call
 *   has succeeded every later call answers -1 and changes nothing, whatever its argument.
 *   The engine never prints, never ends the process and never sets up signed updates.
 *
 * The signature set
 *   The database holds the built-in test signature (it detects the harmless industry
 *   antivirus test file) and the packaged signature set: the file "known_malware.json" of a
 *   definitions folder, read once by kelvanor_init. When the environment variable
 *   KELVANOR_SIGNATURES_DIR is set, even to an empty value, its value is that folder and no
 *   other place is looked at. Otherwise the first of these folders that holds the file is
 *   used and later ones are not looked at, even when the file there cannot be loaded:
 *     beside the library, LIB being the folder of libkelvanor.so (links resolved):
 *       LIB/../Resources/signatures, LIB/signatures, LIB/../signatures, and the set installed
 *       with the library, DATA/kelvanor/signatures, reached from LIB by the path between the
 *       library folder and the data folder DATA that the build was configured to install
 *       into: LIB/../share/kelvanor/signatures for PREFIX/lib and PREFIX/share (the default),
 *       LIB/../../share/kelvanor/signatures for /usr/lib/x86_64-linux-gnu and /usr/share.
 *       Both folders lie in the same prefix, so the path holds wherever the copy is put:
 *       `cmake --install --prefix PREFIX`, or a staging folder (DESTDIR);
 *     the same four beside the host program's executable, the last one reached from the
 *       configured binary folder (BIN/../share/kelvanor/signatures by default, BIN being the
 *       executable's folder), which finds the set of a host installed beside kelvanor-core;
 *     "signatures" and "../signatures" in the working folder.
 *   The search happens only in kelvanor_init; when no folder holds the file the engine
 *   works with the built-in test signature alone.
 *
 * Texts
 *   Paths passed in are NUL-terminated UTF-8; a null pointer is answered as below. Every
 *   result is a NUL-terminated UTF-8 JSON text in compact form (no white space between
 *   tokens, every object's keys in ascending byte order), allocated by the library and owned
 *   by the caller, who passes it to kelvanor_free_string exactly once. The four query
 *   functions never return a null pointer.
 *
 * Errors
 *   A query that fails returns the object {"error": message}, the object's only key; success
 *   is an object without it (kelvanor_scan_file) or an array (the other three). Messages:
 *     "null path"              a null path pointer (also before kelvanor_init)
 *     "invalid UTF-8 path"     a path that is not valid UTF-8 (also before kelvanor_init)
 *     "Configuration error: Kelvanor is not initialised — call kelvanor_init() first"
 *                              any query before a successful kelvanor_init (the dash is U+2014)
 *     "IO error: No such file or directory (os error 2)",
 *     "Scan error: Refusing to scan a non-regular or symbolic-link file: PATH",
 *     "Scan error: Not a directory: PATH", ...
 *                              the engine's own refusal, as its error text
 *     "Scan error: serialization error: ...", "Firewall error: serialization error: ..."
 *                              a result that could not be written as JSON
 *
 * Threads
 *   Any thread may call any function. The four queries take one lock for their whole
 *   duration, so they are served one at a time (a long directory scan holds up every other
 *   query). kelvanor_init and kelvanor_free_string take no lock; a query sees either no
 *   engine or the complete one. The host may call exit() while a query runs on another of
 *   its threads: the engine and all of its own state that a query uses are never destroyed,
 *   so the query keeps working until the process is gone.
 */
#ifndef KELVANOR_H
#define KELVANOR_H

#include <stdint.h>

#if defined(__GNUC__)
#define KELVANOR_API __attribute__((visibility("default")))
#else
#define KELVANOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Builds the process's engine on the data directory `data_dir`. 0 on success. -1, with no
 * engine built and nothing else changed, when:
 *   - `data_dir` is a null pointer or not UTF-8;
 *   - the signature set cannot be loaded: KELVANOR_SIGNATURES_DIR names a folder without a
 *     readable, valid "known_malware.json", or the first folder found holding that file
 *     (see "The signature set" above) holds one that cannot be read, is not a valid
 *     manifest, has expired or carries an invalid entry; fix or remove that file, or point
 *     KELVANOR_SIGNATURES_DIR at a good set;
 *   - an engine already exists (an earlier call succeeded): it stays in use.
 * No message says which; the call may be repeated after a failure of the first two kinds. */
KELVANOR_API int32_t kelvanor_init(const char *data_dir);

/* Scans one regular file (a link is refused): its scan result as one JSON object with the
 * keys "file_path", "file_size", "hash", "is_infected", "scan_time_ms", "threats" (and
 * "archive_inspection" when the file was an archive that was looked into), or an error
 * object. */
KELVANOR_API char *kelvanor_scan_file(const char *path);

/* Scans a directory tree without following links, with the default file selection: an array
 * of scan results, one per scanned file (a file that cannot be scanned is left out), or an
 * error object when the path is not an existing directory. */
KELVANOR_API char *kelvanor_scan_directory(const char *path);

/* The quarantined items as an array of objects (each item's metadata with "id",
 * "transaction_state", "integrity_state" and "recovery_action"), or an error object. */
KELVANOR_API char *kelvanor_quarantine_list(void);

/* The firewall's rules in evaluation order as an array of objects, or an error object. */
KELVANOR_API char *kelvanor_firewall_rules(void);

/* Releases a text returned by one of the four functions above; a null pointer does nothing.
 * The text must not be used or released again afterwards. */
KELVANOR_API void kelvanor_free_string(char *text);

#ifdef __cplusplus
}
#endif

#endif /* KELVANOR_H */
