// plugin/action_processor.h: runs the actions a package manifest lists for one phase and event
// against the package's folder: "log" writes a line, "unzip" extracts an archive into the
// folder, "launch" starts a program and waits for it to end.
//
// A processor holds no data; Manifest::processActions makes one per call. A "launch" blocks the
// calling thread until the program ends. Every line goes to the root logger.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Nelvor::Plugin {

struct ManifestActionData;

class ActionProcessor {
 public:
  ActionProcessor() = default;
  ActionProcessor(const ActionProcessor&) {}
  ActionProcessor& operator=(const ActionProcessor&) { return *this; }
  virtual ~ActionProcessor() = default;

  // Runs, in list order, every action whose phase and event match exactly; a failed action is
  // logged and the walk goes on. Always true.
  bool processAction(const std::string& phase, const std::string& event,
                     const std::string& baseFolder,
                     const std::vector<std::shared_ptr<ManifestActionData>>& actions);

 private:
  bool executeAction(const std::string& baseFolder,
                     const std::shared_ptr<ManifestActionData>& action);
  // Extracts base + archive into the base folder. An entry whose name would land outside the
  // base folder (a ".." piece, an absolute name, a drive letter) is refused, and a damaged
  // archive is logged; both end the extraction with false, files written before it stay.
  bool unzipFile(const std::string& baseFolder, const std::string& archive);
  bool launch(const std::string& baseFolder, const std::string& command);
};

}  // namespace Nelvor::Plugin
