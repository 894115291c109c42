// hx-stand-in: a program that only waits until it is ended; the service tests run copies of it
// under the image names of the server stack (httpd.exe, mongod.exe) for the watchdog to find.
#include <windows.h>

int main() {
  ::Sleep(INFINITE);
  return 0;
}
