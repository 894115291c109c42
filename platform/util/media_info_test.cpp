/*
 * Checks the facts read out of a prober's report, a photo's EXIF block and a folder of pictures.
 * The report readers are fed fixed text and tables of cases. The photo tests write their own JPEG
 * files and read them under a clock set to noon on 15 June 2026, so the age limit for dates gives
 * the same answer on each run. The folder and prober tests use symbolic links and a shell script
 * and are left out on Windows. The prober tests launch that script as ffmpeg.exe from a scratch
 * folder and compare its recorded arguments or the text that comes back.
 */
#include "platform/util/media_info.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "os/testing/fake_system_info.h"
#include "platform/data/exception.h"
#include "platform/data/testing/exif_blocks.h"
#include "platform/misc/temp_dir_test_util.h"
#include "platform/misc/testing/log_capture.h"
#include "platform/util/clock.h"
#include "platform/util/path.h"

namespace Nelvor::Util {
namespace {

namespace fs = std::filesystem;
using Data::Testing::jpegWith;
using Data::Testing::segment;
using Data::Testing::TiffWriter;

// The metadata lines carry the edge cases for getFLACMetaData(): a key in capitals, a value with a
// second colon, a control byte and a key without a colon. The last line must stay without a line
// feed, or genre would get a value.
const char kReport[] =
    "ffmpeg version n0 Copyright (c) the authors\n"
    "Input #0, mov,mp4,m4a, from 'clip.mp4':\n"
    "  Metadata:\n"
    "    TITLE           : Night: the long one\n"
    "    album           : Live\x01 Set \n"
    "    comment\n"
    "    artist          : nobody\n"
    "  Duration: 00:03:25.43, start: 0.000000, bitrate: 128 kb/s\n"
    "    Stream #0:0(und): Video: drmi (avc1 / 0x696D7264), 640x480\n"
    "    genre           : last line without a line feed";

TEST(MediaReportTest, DurationProtectionAndMetadata) {
  // The label ends at its colon, so the blank after it stays in the result;
  // readableVideoDuration() trims it.
  EXPECT_EQ(getDuration(kReport), " 00:03:25");
  EXPECT_EQ(getDRM(kReport), "itunes");
  // The first comma ends the value, then the first dot cuts it. In the last case that leaves "
  // 1.2.3" and then " 1", and the second label is not looked at.
  const struct {
    const char* report;
    const char* duration;
  } kDurations[] = {
      {"no duration here, at all", ""},        {"Duration: 00:00:07.5", ""},  // no comma after it
      {"Duration:01:02:03,", "01:02:03"},      {"Duration: N/A, bitrate: N/A", " N/A"},
      {"Duration: 1.2.3, Duration: 9,", " 1"},
  };
  for (const auto& c : kDurations) EXPECT_EQ(getDuration(c.report), c.duration) << c.report;
  EXPECT_EQ(getDRM("Video: drmi (0x696d7264)"), "");
  EXPECT_EQ(getDRM(""), "");

  // A key matches anywhere in a line when a blank stands before it. The duration line holds "
  // start", and its pieces between colons begin "  Duration", " 00", "03", so start yields 00 and
  // not the 0.000000 beside it.
  const struct {
    const char* key;
    const char* value;
  } kKeys[] = {
      {"title", "Night"},                    // a value holding a colon is cut there
      {"ALBUM", "Live Set"},                 // control bytes removed, then trimmed
      {"comment", ""},                       // no colon: skipped, and no other line holds the key
      {"artist", "nobody"},  {"genre", ""},  // the last line has no line feed after it
      {"start", "00"},  // anywhere in the line: the duration line's second piece
      {"missing", ""},
  };
  for (const auto& c : kKeys) EXPECT_EQ(getFLACMetaData(kReport, c.key), c.value) << c.key;
  EXPECT_EQ(getFLACMetaData("    comment\n    comment : second\n", "comment"), "second");
}

TEST(MediaReportTest, ReadableVideoDuration) {
  // The form depends on which pieces are empty, not on their value: hours of "00" still give "0h
  // 3m" and drop the seconds, while "::12" gives "12s". Four pieces fit no form, so atoi reads the
  // whole text "1:2:3:4" and stops at the first colon, giving 1.
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {
      {" 00:03:25", "0h 3m"},
      {"01:30:00", "1h 30m"},
      {"1:05", "1m 5s"},
      {"42", "42s"},
      {"", "0s"},
      {"1:2:3:4", "1s"},
      {" 7 : 09 ", "7m 9s"},
      {"::12", "12s"},
      {"x:y", "0m 0s"},
  };
  for (const auto& c : kCases) EXPECT_EQ(readableVideoDuration(c.in), c.out) << c.in;
}

// Photos whose EXIF blocks the tests write, read under a clock that stands at a known moment.
class ImageExifTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto clock = std::make_shared<ManualClock>();
    const Poco::DateTime target(2026, 6, 15, 12, 0, 0);
    // advance() takes a difference, so the moment at which the manual clock starts does not
    // matter.
    clock->advance(target.timestamp() - clock->now());
    setDefaultClock(clock);
  }
  void TearDown() override { setDefaultClock(nullptr); }

  struct Camera {
    std::string make;
    std::string model;
    std::pair<std::uint32_t, std::uint32_t> focal{0, 1};
    std::pair<std::uint32_t, std::uint32_t> fNumber{0, 1};
    std::pair<std::uint32_t, std::uint32_t> exposure{0, 1};
    std::string changed;    // tag 0x0132
    std::string captured;   // tag 0x9003
    std::string digitized;  // tag 0x9004
  };

  // Writes a JPEG carrying the camera's EXIF block (only the tags that are set).
  std::string photo(const std::string& name, const Camera& c) {
    TiffWriter w(true);
    // The three fractions are written even when not set, as 0/1; empty texts are left out. Entries
    // are added in ascending tag order, as TIFF requires, and the 1 in link() is the place of exif
    // in the list given to build(). Dates get their closing zero byte here, but make and model
    // must bring their own.
    std::vector<TiffWriter::Entry> main;
    std::vector<TiffWriter::Entry> exif;
    if (!c.make.empty()) main.push_back(w.text(0x010F, c.make));
    if (!c.model.empty()) main.push_back(w.text(0x0110, c.model));
    if (!c.changed.empty()) main.push_back(w.text(0x0132, c.changed + '\0'));
    main.push_back(w.link(0x8769, 1));
    exif.push_back(w.rationals(0x829A, {c.exposure}));
    exif.push_back(w.rationals(0x829D, {c.fNumber}));
    if (!c.captured.empty()) exif.push_back(w.text(0x9003, c.captured + '\0'));
    if (!c.digitized.empty()) exif.push_back(w.text(0x9004, c.digitized + '\0'));
    exif.push_back(w.rationals(0x920A, {c.focal}));
    return file(name, jpegWith(segment(w.build({main, exif}))));
  }

  std::string file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
    return (dir_.path() / name).string();
  }

  static std::string text(Data::VariantRow& row, const std::string& key) {
    Data::VariantField* field = row.find(key);
    return field ? field->getString() : "<none>";
  }

  static std::vector<std::string> summary(Data::VariantRow& row) {
    std::vector<std::string> values;
    for (const char* key : {"MODEL", "MAKE", "FOCALLENGTH", "FSTOP", "EXPOSURE", "DATETAKEN"}) {
      values.push_back(text(row, key));
    }
    return values;
  }

  Nelvor::testing::ScratchDir dir_{"media_exif"};
};

TEST_F(ImageExifTest, CameraFactsOfAPhoto) {
  Camera c;
  // The length is given because the zero byte is part of the stored text: 10 characters and the
  // zero make 11, and without a length the string would end before it. The reader cuts at the zero
  // byte first and trims afterwards.
  c.make = std::string(" Maker Co \0", 11);
  c.model = std::string("Model 7\0", 8);
  c.focal = {35, 1};
  c.fNumber = {28, 10};
  c.exposure = {1, 60};
  c.changed = "2026:01:02 03:04:05";
  c.captured = "2024:05:06 07:08:09";
  c.digitized = "2024:05:06 07:08:10";
  Data::VariantRow row;
  getImageExifInfo(photo("camera.jpg", c), row);
  // Numbers keep six significant digits, so 1/60 becomes 0.0166667. The capture time lies one
  // second before the digitized one and is the earliest of the three.
  EXPECT_EQ(summary(row), (std::vector<std::string>{"Model 7", "Maker Co", "35", "2.8", "0.0166667",
                                                    "2024-05-06 07:08:09"}));
  EXPECT_EQ(row.getNumFields(), 6);

  Camera whole;
  whole.fNumber = {8, 1};
  whole.focal = {50, 1};
  whole.exposure = {1, 250};
  Data::VariantRow other;
  getImageExifInfo(photo("whole.jpg", whole), other);
  EXPECT_EQ(summary(other), (std::vector<std::string>{"", "", "50", "8", "0.004", ""}));
}

TEST_F(ImageExifTest, NumbersOfZeroAndSmallOnesLeaveTheirKeysEmpty) {
  Camera c;
  c.fNumber = {0, 10};
  c.focal = {0, 1};
  c.exposure = {1, 10000000};  // written 1e-07
  Data::VariantRow row;
  getImageExifInfo(photo("zero.jpg", c), row);
  EXPECT_EQ(summary(row), (std::vector<std::string>{"", "", "", "", "", ""}));
}

TEST_F(ImageExifTest, DateTakenIsTheEarliestWhenOneDateIsPlausible) {
  // From 2006-06-16 08:30 to the clock's noon are 7,304 days and 3.5 hours, or 175,299.5 hours,
  // counted as 175,299 and just under the limit; starting half an hour earlier makes 175,300. One
  // plausible date is enough for the earliest to be taken, even when that one is itself too old.
  const struct {
    const char* captured;
    const char* digitized;
    const char* changed;
    const char* taken;
  } kCases[] = {
      // Thirty years old with a recent file change: the old date wins.
      {"1996:06:15 12:00:00", "", "2025:03:01 10:00:00", "1996-06-15 12:00:00"},
      // Thirty years old alone: no plausible date.
      {"1996:06:15 12:00:00", "", "", ""},
      // 175,299 whole hours back is plausible, 175,300 is not.
      {"2006:06:16 08:30:00", "", "", "2006-06-16 08:30:00"},
      {"2006:06:16 08:00:00", "", "", ""},
      // Any non-digits between the six numbers; a month or day of 0 counts as 1.
      {"", "2020-00-00T08.09.10", "", "2020-01-01 08:09:10"},
      // Not a valid date: skipped; the file change is the only date.
      {"2020:13:40 25:00:00", "", "  2021:02:03 04:05:06  ", "2021-02-03 04:05:06"},
      // A date in the future is plausible, and the present stands for the dates not given.
      {"2030:01:01 00:00:00", "", "", "2026-06-15 12:00:00"},
      {"", "", "", ""},
  };
  for (const auto& k : kCases) {
    Camera c;
    c.captured = k.captured;
    c.digitized = k.digitized;
    c.changed = k.changed;
    Data::VariantRow row;
    getImageExifInfo(photo("dated.jpg", c), row);
    EXPECT_EQ(text(row, "DATETAKEN"), k.taken)
        << k.captured << "|" << k.digitized << "|" << k.changed;
  }
}

TEST_F(ImageExifTest, FilesWithoutExifEmptyOrMissing) {
  Data::VariantRow row;
  // These are a JPEG's start and end markers with nothing between them. The parse result is
  // ignored, so all six keys are still written, as empty texts. An empty file returns before the
  // first write instead.
  getImageExifInfo(file("plain.jpg", std::string("\xFF\xD8\xFF\xD9", 4)), row);
  EXPECT_EQ(summary(row), (std::vector<std::string>{"", "", "", "", "", ""}));

  Data::VariantRow kept;
  kept["MODEL"] = Data::VariantField(std::string("before"));
  getImageExifInfo(file("empty.jpg", ""), kept);
  EXPECT_EQ(kept.getNumFields(), 1);
  EXPECT_EQ(text(kept, "MODEL"), "before");
  try {
    // The file is loaded before the row is touched, so the error leaves the existing field in
    // place.
    getImageExifInfo((dir_.path() / "missing.jpg").string(), kept);
    FAIL() << "no error";
  } catch (const Nelvor::Exception& e) {
    EXPECT_EQ(e.message(), "Cannot load RawData from file");
  }
  EXPECT_EQ(kept.getNumFields(), 1);

  getAudioTagInfo(file("song.mp3", "ID3"), kept);
  EXPECT_EQ(kept.getNumFields(), 1);
}

#ifndef _WIN32
TEST(FolderImageTest, FirstPictureFileThatTheFolderLists) {
  Nelvor::testing::ScratchDir dir("folder_image");
  const fs::path folder = dir.path() / "album";
  fs::create_directories(folder / "x.jpg");             // a folder: passed over
  fs::create_symlink("loop.gif", folder / "loop.gif");  // cannot be examined: logged, passed over
  for (const char* name : {"a.txt", "jpg", "b.jpg.txt", "notes"}) std::ofstream(folder / name);
  const std::string windowsForm = convertPathToNative(folder.string());

  hx::testing::LogCapture root("root");
  EXPECT_EQ(getFolderImage(windowsForm), "");
  ASSERT_EQ(root.Lines().size(), 1u);
  EXPECT_EQ(root.Lines()[0].rfind("Nelvor::Util::getFolderImageException ignored", 0), 0u)
      << root.Lines()[0];

  for (const char* name : {"B.PNG", "c.jpeg", "d.Gif", "e.JPG"}) std::ofstream(folder / name);
  const std::set<std::string> pictures = {"B.PNG", "c.jpeg", "d.Gif", "e.JPG"};
  std::string first;  // the walk's order is the file system's
  // The expected name comes from a walk that is not sorted either, so the test relies on both
  // walks listing the folder in the same order.
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (pictures.count(entry.path().filename().string()) != 0) {
      first = entry.path().filename().string();
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(getFolderImage(windowsForm), first);
  EXPECT_EQ(getFolderImage(windowsForm + "\\"), first);
  EXPECT_EQ(getFolderImage(folder.string()), first);

  EXPECT_EQ(getFolderImage(windowsForm + "\\gone"), "");
  // The count is taken anew because loop.gif adds a line only when the walk reaches it before a
  // picture.
  const std::size_t before = root.Lines().size();
  EXPECT_EQ(getFolderImage(windowsForm + "\\a.txt"), "");  // not a folder: the walk fails
  ASSERT_EQ(root.Lines().size(), before + 1);
  EXPECT_EQ(root.Lines().back().rfind("Nelvor::Util::getFolderImageException ignored ", 0), 0u)
      << root.Lines().back();
}

// The prober: a script named ffmpeg.exe in the host program's folder that records its arguments
// (each ended by a zero byte) in "args" and writes "report" on its standard error.
class MediaProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    info_.program_file = (dir_.path() / "host").string();
    setSystemInfo(&info_);
  }
  void TearDown() override { setSystemInfo(nullptr); }

  void installProber(const std::string& report) {
    dir_.write("report", report);
    const fs::path prober = dir_.path() / "ffmpeg.exe";
    // The report travels through a file, so its text needs no shell quoting. The quoted "$@" keeps
    // an argument whole even when it is empty, and exit code 1 shows that the caller does not
    // depend on success.
    std::ofstream(prober) << "#!/bin/sh\nhere=$(dirname \"$0\")\n"
                             "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$here/args\"\n"
                             "cat \"$here/report\" >&2\nexit 1\n";
    fs::permissions(prober, fs::perms::owner_all);
  }

  std::vector<std::string> recordedArguments() const {
    const std::string text = dir_.read("args");
    std::vector<std::string> args;
    // Each zero byte closes one argument, so an empty argument is kept as an empty string and not
    // lost.
    std::string::size_type start = 0;
    for (auto end = text.find('\0'); end != std::string::npos; end = text.find('\0', start)) {
      args.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return args;
  }

  hx::os::testing::FakeSystemInfo info_;
  Nelvor::testing::ScratchDir dir_{"media_prober"};
};

TEST_F(MediaProberTest, ReportOfTheProberFromItsErrorStream) {
  installProber(kReport);
  const std::string report = getMediaInformation("C:\\media\\clip.mp4");
  EXPECT_EQ(report, kReport);
  EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"-i", "/c/media/clip.mp4"}));
  EXPECT_EQ(getDuration(report), " 00:03:25");
}

TEST_F(MediaProberTest, ANameWithBlanksQuotesAndADashIsOneArgument) {
  installProber("");
  // The script overwrites args on each launch, so a comparison sees the current name alone. The
  // empty name must still arrive as a second argument.
  for (const std::string name :
       {"-y \"my clip\" -o out.mp4", "-f", "a \\\" b\\", "  ", "", "trailing\\\\"}) {
    EXPECT_EQ(getMediaInformation(name), "");
    EXPECT_EQ(recordedArguments(), (std::vector<std::string>{"-i", nativePath(name)})) << name;
  }
}

TEST_F(MediaProberTest, ALongReportIsReadWhole) {
  // 300,000 bytes are more than a pipe usually holds, so the prober blocks until its output is
  // read. getMediaInformation() therefore reads to the end before it waits for the exit; waiting
  // first would leave both sides stuck.
  std::string report;
  while (report.size() < 300000) report += "    Stream #0:1: Audio: aac, 48000 Hz, stereo\n";
  installProber(report);
  EXPECT_EQ(getMediaInformation("long.mp4"), report);
}

TEST_F(MediaProberTest, WithoutAProberTheLaunchErrorReachesTheCaller) {
  // No script is installed here, and getMediaInformation() lets the launch error pass through
  // uncaught.
  try {
    getMediaInformation("clip.mp4");
    FAIL() << "launched";
  } catch (const Poco::SystemException& e) {
    EXPECT_EQ(e.message(), "Cannot launch process: ffmpeg.exe");
  }
}
#endif

}  // namespace
}  // namespace Nelvor::Util
