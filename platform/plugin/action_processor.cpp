#include "platform/plugin/action_processor.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipException.h>
#include <Poco/Zip/ZipStream.h>

#include <filesystem>
#include <fstream>

#include "os/process_launcher.h"
#include "pkg/compat/compat.h"
#include "platform/plugin/manifest.h"
#include "platform/util/path.h"
#include "platform/util/zip_archive.h"

namespace Nelvor::Plugin {

namespace {

Poco::Logger& root() { return Poco::Logger::root(); }

// Whether the native path `target` lies below the native folder `base` once both are resolved
// (symbolic links included).
bool staysBelow(const std::string& base, const std::string& target) {
  std::error_code ec;
  const auto resolvedBase = std::filesystem::weakly_canonical(hx::compat::Utf8Path(base), ec);
  if (ec) return false;
  const auto resolved = std::filesystem::weakly_canonical(hx::compat::Utf8Path(target), ec);
  if (ec) return false;
  auto b = resolvedBase.begin();
  auto t = resolved.begin();
  for (; b != resolvedBase.end(); ++b, ++t) {
    if (b->empty()) continue;  // the empty last piece of a folder with a trailing separator
    if (t == resolved.end() || *b != *t) return false;
  }
  return true;
}

bool makeFolder(const std::string& windowsPath) {
  const std::string native = Util::nativePath(windowsPath);
  try {
    Poco::File folder(native);
    if (!folder.exists()) folder.createDirectories();
  } catch (const Poco::Exception&) {
  }
  if (!Poco::File(native).exists()) {
    root().error("Failed creating directory!");
    return false;
  }
  return true;
}

}  // namespace

bool ActionProcessor::processAction(
    const std::string& phase, const std::string& event, const std::string& baseFolder,
    const std::vector<std::shared_ptr<ManifestActionData>>& actions) {
  std::string base;
  Util::addEndingSeparator(baseFolder, base);
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const auto& action = actions[i];
    if (action->When != phase || action->State != event) continue;
    const std::string suffix = "] for " + phase + " " + event;
    root().trace("Starting Action [" + std::to_string(i) + suffix);
    executeAction(base, action);
    root().trace("Ending   Action [" + std::to_string(i) + suffix);
  }
  return true;
}

bool ActionProcessor::executeAction(const std::string& baseFolder,
                                    const std::shared_ptr<ManifestActionData>& action) {
  const std::string& argument = action->Argument;
  if (action->Operation == "log") {
    root().information("LOG: " + argument);
    return true;
  }
  if (action->Operation == "unzip") {
    root().information("UNZIP: " + baseFolder + argument);
    unzipFile(baseFolder, argument);
    return true;
  }
  if (action->Operation == "launch") {
    root().information("LAUNCH: " + argument);
    launch(baseFolder, argument);
    return true;
  }
  root().information("FAILED: Unknown Operation Specified " + argument);
  return false;
}

bool ActionProcessor::unzipFile(const std::string& baseFolder, const std::string& archive) {
  std::ifstream in(hx::compat::Utf8Path(Util::nativePath(baseFolder + archive)), std::ios::binary);
  if (!in) {
    root().error("File cannot be read " + archive);
    return false;
  }
  const std::string nativeBase = Util::nativePath(baseFolder.empty() ? "." : baseFolder);
  try {
    const Poco::Zip::ZipArchive zip = Util::readZipArchive(in);
    for (auto it = zip.headerBegin(); it != zip.headerEnd(); ++it) {
      const std::string& entry = it->first;
      root().trace("==== Unzip " + entry);
      // Checked before any folder is made: a link inside the folder may point outside it.
      if (!Util::isContainedEntryName(entry) ||
          !staysBelow(nativeBase, Util::nativePath(baseFolder + entry))) {
        root().error("Nelvor::Plugin::ActionProcessor::unzipFile: Refused entry " + entry +
                     " outside the folder in archive " + archive);
        return false;
      }
      if (it->second.isDirectory()) {
        if (!makeFolder(baseFolder + entry)) return false;
        continue;
      }
      std::string name = entry;
      for (char& c : name) {
        if (c == '\\') c = '/';
      }
      auto header = zip.findHeader(name);
      if (header == zip.headerEnd()) {
        root().error("Nelvor::Plugin::ActionProcessor::unzipFile: File " + name +
                     " is not found in archive ");
        return false;
      }
      std::string last, folder;
      Util::splitFolder(name, last, folder);
      if (!makeFolder(baseFolder + folder)) return false;
      std::ofstream out(hx::compat::Utf8Path(Util::nativePath(baseFolder + name)),
                        std::ios::binary | std::ios::trunc);
      in.clear();
      Poco::Zip::ZipInputStream member(in, header->second, true);
      const std::streamsize written = Poco::StreamCopier::copyStream(member, out, 8192);
      if (static_cast<std::uint64_t>(written) != header->second.getUncompressedSize() || !out) {
        // A member cut short: the archive ends inside it, or the file could not be written.
        throw Poco::Zip::ZipException("incomplete member", name);
      }
    }
  } catch (const Poco::Exception& e) {
    root().error("Nelvor::Plugin::ActionProcessor::unzipFile: Damaged archive " + archive + ": " +
                 e.displayText());
    return false;
  } catch (const std::exception& e) {
    root().error("Nelvor::Plugin::ActionProcessor::unzipFile: Damaged archive " + archive + ": " +
                 e.what());
    return false;
  }
  return true;
}

bool ActionProcessor::launch(const std::string& baseFolder, const std::string& command) {
  if (command.empty()) return false;
  std::string program = command;
  if (command[0] == '.') {
    if (command.size() == 1) return false;
    program = baseFolder + command.substr(1);
  }
  root().information("LAUNCHING : " + program);
  hx::os::LaunchOptions options;
  options.program = Util::nativePath(program);
  options.args = {" "};
  options.capture_stdout = false;
  options.capture_stderr = false;
  options.stdin_stream = hx::os::StdStream::Inherit();
  auto child = hx::os::DefaultProcessLauncher().Launch(options);
  if (!child) {
    root().error("Exception Executing: " + program);
    return true;
  }
  root().information("LAUNCHED AND WAITING FOR COMPLETE: " + program);
  (void)(*child)->Wait();
  return true;
}

}  // namespace Nelvor::Plugin
