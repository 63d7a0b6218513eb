/* Stands in for powershell.exe in the installer package's test under Wine:
 * prints its arguments and the enrollment key it was handed, one per line,
 * and fails with exit code 3 when the device name is "fail-me". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
  const char* key = getenv("MERIVANE_AUTHKEY");
  int fail = 0;
  for (int i = 1; i < argc; i++) {
    printf("arg: %s\n", argv[i]);
    if (strcmp(argv[i], "fail-me") == 0) fail = 1;
  }
  printf("key: %s\n", key ? key : "(none)");
  return fail ? 3 : 0;
}
