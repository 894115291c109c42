/*
 * Writes two shell scripts that act as transcoder and segmenter, and reads back what they were
 * called with. Each script is a shebang, the shared recording step and its own body. The recording
 * step appends to a .calls file beside the script, which fakeProgramCalls() later splits into
 * runs.
 */
#include "platform/testing/fake_transcoder.h"

#include <fstream>
#include <iterator>

namespace Nelvor::testing {

namespace {

const char* const kReport =
    "Input #0, avi, from 'clip.avi':\n"
    "  Duration: 00:00:02.00, start: 0.000000, bitrate: 1205 kb/s\n"
    "    Stream #0.0: Video: mpeg4 (Simple Profile) (XVID / 0x44495658), yuv420p, "
    "1280x720 [SAR 1:1 DAR 16:9], 25 tbr, 25 tbn, 25 tbc\n"
    "    Stream #0.1: Audio: mp3 (U[0][0][0] / 0x0055), 44100 Hz, stereo, s16, 128 kb/s\n"
    "At least one output file must be specified\n";

// Appends the arguments of this run, one a line, and a closing line.
const char* const kRecord =
    "dir=$(dirname \"$0\")\n"
    "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf -- '--end--\\n'; } "
    ">> \"$dir/$(basename \"$0\").calls\"\n";

// Relies on `dir`, which kRecord sets. For "-i a.avi -f mpegts pipe:1" the loop ends with input
// a.avi and out pipe:1. emit runs twice, so a piped output gets 2 x 50,000 bytes, while a file
// gets the lines "start of a.avi" and "end" appended.
const char* const kTranscoderBody =
    "input=''; prev=''; out=''\n"
    "for a in \"$@\"; do [ \"$prev\" = \"-i\" ] && input=$a; prev=$a; out=$a; done\n"
    "report=\"$dir/ffmpegv.canned\"\n"
    "if [ -f \"$dir/ffmpegv.report\" ]; then report=\"$dir/ffmpegv.report\"; fi\n"
    "if [ \"$#\" -eq 2 ] && [ \"$1\" = \"-i\" ]; then\n"
    "  while [ -e \"$dir/ffmpegv.probehang\" ]; do sleep 0.05; done\n"
    "  cat \"$report\" >&2; exit 1\n"
    "fi\n"
    "case \"$out\" in -|pipe:*) cat \"$report\" >&2 ;; esac\n"
    "emit() {\n"
    "  case \"$out\" in\n"
    "    -|pipe:*) head -c 50000 /dev/zero | tr '\\000' 'v' ;;\n"
    "    *) printf '%s\\n' \"$1\" >> \"$out\" ;;\n"
    "  esac\n"
    "}\n"
    "emit \"start of $input\"\n"
    "if [ -f \"$dir/ffmpegv.sleep\" ]; then sleep \"$(cat \"$dir/ffmpegv.sleep\")\"; fi\n"
    "while [ -e \"$dir/ffmpegv.hang\" ]; do sleep 0.05; done\n"
    "emit end\n"
    "status=0\n"
    "if [ -f \"$dir/ffmpegv.exit\" ]; then status=$(cat \"$dir/ffmpegv.exit\"); fi\n"
    "exit \"$status\"\n";

// 70,000 bytes exceed the 65,536 a Linux pipe holds by default, so the script blocks here until
// standard error is drained.
const char* const kSegmenterBody =
    "head -c 70000 /dev/zero | tr '\\000' 'e' >&2\n"
    "mkdir -p \"$1\"\n"
    "cat > \"$1/segment0.ts\"\n"
    "printf '#EXTM3U\\n#EXTINF:10,\\nsegment0.ts\\n#EXT-X-ENDLIST\\n' > \"$2\"\n";

void writeScript(const std::filesystem::path& file, const std::string& body) {
  // The temporary stream closes the file at the end of this statement; Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(file) << "#!/bin/sh\n" << kRecord << body;
  std::filesystem::permissions(file, std::filesystem::perms::owner_all);
}

}  // namespace

void installFakeTranscoders(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "ffmpegv.canned") << kReport;
  writeScript(folder / "ffmpegv.exe", kTranscoderBody);
  writeScript(folder / "segmenter.exe", kSegmenterBody);
}

std::vector<std::vector<std::string>> fakeProgramCalls(const std::filesystem::path& folder,
                                                       const std::string& program) {
  std::vector<std::vector<std::string>> calls;
  // A program that has not run yet has no file; the loop then reads nothing and the result is
  // empty.
  std::ifstream in(folder / (program + ".calls"));
  std::vector<std::string> call;
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      calls.push_back(call);
      call.clear();
    } else {
      call.push_back(line);
    }
  }
  return calls;
}

std::string fakeTranscoderReport() { return kReport; }

}  // namespace Nelvor::testing
