// testing/fake_transcoder.h: stand-ins for the transcoder "ffmpegv.exe" and the segmenter
// "segmenter.exe", written as small shell scripts into a test's host program folder.
//
// The transcoder records its arguments and:
// - given only "-i" and a path (a probe), prints a report in the prober's form ("Input #0",
//   "Stream #0.0: Video: ... 1280x720 ...", "Stream #0.1: Audio: ...") to standard error and
//   exits with status 1, as the real prober does;
// - otherwise writes the start of its output, waits as told, then the rest and exits with the
//   status it was told. The output is the last argument: a file, or standard output when it is
//   "-" or begins with "pipe:" (then 100,000 bytes, a live stream, after the report on standard
//   error).
// The files of the program folder that steer it: "ffmpegv.report" (the report printed in place of
// the canned one), "ffmpegv.sleep" (seconds to wait in the middle), "ffmpegv.hang" (wait in the
// middle for as long as this file exists), "ffmpegv.exit" (the exit status of a transcode),
// "ffmpegv.probehang" (a probe waits for as long as this file exists).
//
// The segmenter records its arguments, writes 70,000 bytes to standard error before it reads
// anything (a reader must drain it), creates the stream folder (its first argument), copies its
// standard input into "segment0.ts" there and then writes the playlist (its second argument).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace Nelvor::testing {

// Writes both programs into `folder`.
void installFakeTranscoders(const std::filesystem::path& folder);

// The arguments of each run of "ffmpegv.exe" or "segmenter.exe" (`program`) in `folder`, in the
// order the runs started.
std::vector<std::vector<std::string>> fakeProgramCalls(const std::filesystem::path& folder,
                                                       const std::string& program);

// The canned report (a 1280x720 video on stream 0 and its sound on stream 1).
std::string fakeTranscoderReport();

}  // namespace Nelvor::testing
