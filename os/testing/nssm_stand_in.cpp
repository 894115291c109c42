/*
 * Writes a shell script that acts as a service wrapper on top of hx-os-tool. Its install command
 * registers the script itself as the service's program. A start of the service therefore runs the
 * script again without arguments; it then takes the service's name from HX_OS_SERVICE_NAME, reads
 * the recorded settings and replaces itself with the program by exec.
 */
#include "os/testing/nssm_stand_in.h"

#include <sys/stat.h>

#include <fstream>

#include "os/testing/test_programs.h"

namespace hx::os::testing {

std::string PlaceNssmStandIn(const std::string& path) {
  const std::string tool = TestProgramPath("hx-os-tool");
  // The tool's path goes between single quotes in the script, so it must not contain one. The
  // temporary stream closes the file at the end of this statement, before the mode is set.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "#!/bin/sh\ntool='" + tool + R"sh('
services='SYSTEM\CurrentControlSet\Services'
native() { printf '%s' "$1" | tr '\\' /; }
case "$1" in
  install)
    [ $# -ge 3 ] || exit 2
    "$tool" services create "$2" "\"$0\"" || exit 3
    "$tool" registry set -- "$services\\$2\\Parameters" Application "$3" || exit 1
    [ $# -lt 4 ] || exec "$tool" registry set -- "$services\\$2\\Parameters" AppParameters "$4"
    ;;
  set)
    [ $# -eq 4 ] || exit 2
    "$tool" services state "$2" >/dev/null || exit 3
    exec "$tool" registry set -- "$services\\$2\\Parameters" "$3" "$4" ;;
  get)
    [ $# -eq 3 ] || exit 2
    exec "$tool" registry read "$services\\$2\\Parameters" "$3" ;;
  remove)
    [ $# -eq 3 ] && [ "$3" = confirm ] || exit 2
    exec "$tool" services delete "$2" ;;
  '')
    [ -n "$HX_OS_SERVICE_NAME" ] || exit 2
    p="$services\\$HX_OS_SERVICE_NAME\\Parameters"
    read_setting() { "$tool" registry read "$p" "$1" 2>/dev/null; }
    app=$(native "$(read_setting Application)")
    dir=$(native "$(read_setting AppDirectory)")
    params=$(read_setting AppParameters)
    out=$(native "$(read_setting AppStdout)")
    err=$(native "$(read_setting AppStderr)")
    [ -z "$dir" ] || cd "$dir" || exit 3
    [ -z "$out" ] || exec >>"$out"
    [ -z "$err" ] || exec 2>>"$err"
    # The parameters are one command-line text: the shell splits it at blanks.
    exec "$app" $params ;;
  *) exit 2 ;;
esac
)sh";
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace hx::os::testing
