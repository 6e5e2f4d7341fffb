/*
 * kelvanor.h: the C interface of the Kelvanor security engine (library libkelvanor).
 *
 * A host program builds one engine for its whole process with kelvanor_init, then scans
 * files and directories against the signature set, lists the quarantine and reads the local
 * firewall policy. Build and link with
 *
 *     cc app.c $(pkg-config --cflags --libs kelvanor)
 *
 * The engine
 *   kelvanor_init builds the engine on a data directory: its own signature database (in the
 *   folder "signatures" under the data directory, holding the built-in test signature and
 *   the packaged baseline set where one is found), a scanner with the default settings, the
 *   quarantine store in the folder "quarantine" (created with the data directory when they
 *   do not exist), and a firewall holding its default rules. There is one engine per
 *   process; it lives until the process ends and there is no shutdown call. A failed
 *   kelvanor_init leaves no engine, so it may be called again; once one call has succeeded
 *   every later call answers -1 and changes nothing, whatever its argument. The engine
 *   never prints, never ends the process and never sets up signed updates.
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
 *   engine or the complete one.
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

/* Builds the process's engine on the data directory `data_dir`. 0 on success; -1 for a null
 * pointer, a path that is not UTF-8, a signature set that cannot be loaded, or an engine that
 * already exists. */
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
