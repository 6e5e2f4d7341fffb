/* A host program built against an installed copy of the library, found through pkg-config:
 * it writes the industry antivirus test file into the folder it is given, scans it with an
 * engine on the given data directory and prints the result's JSON. */
#include <kelvanor.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  char path[4096];
  FILE *file;
  char *json;
  int found;

  if (argc != 3) {
    fprintf(stderr, "usage: %s DATA-DIR FOLDER\n", argv[0]);
    return 2;
  }
  snprintf(path, sizeof path, "%s/eicar.com", argv[2]);
  file = fopen(path, "wb");
  if (file == NULL) {
    perror(path);
    return 1;
  }
  fputs("X5O!P%@AP[4\\PZX54(P^)7CC)7}$", file);
  fputs("EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*", file);
  fclose(file);

  if (kelvanor_init(argv[1]) != 0) {
    fputs("kelvanor_init failed\n", stderr);
    return 1;
  }
  json = kelvanor_scan_file(path);
  puts(json);
  found = strstr(json, "\"is_infected\":true") != NULL;
  kelvanor_free_string(json);
  return found ? 0 : 1;
}
