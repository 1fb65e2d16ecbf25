// SPDX-License-Identifier: MIT
/* The smallest QxKamvio program: open the camera, ask whether it answers, close. */
#include <stdio.h>
#include <QxKamvio.h>

int main(int argc, char **argv) {
  if (argc != 2) { fprintf(stderr, "usage: %s DEVICE\n", argv[0]); return 2; }
  if (!KamvioInitialize(argv[1])) { fprintf(stderr, "cannot open %s\n", argv[1]); return 1; }
  int connected = KamvioIsKamvioConnected();
  KamvioExit();
  printf(connected ? "camera at %s answers\n" : "camera at %s does not answer\n", argv[1]);
  return connected ? 0 : 1;
}
