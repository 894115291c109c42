// patch/testing/update_server.h: a plain-HTTP update server on loopback for the patcher and
// update tests. It serves the files of a folder of its own, where tests publish patch trees made
// by the patch maker (signed with the test key pair) and a "pluginlist.xml"; a path can be made
// to answer another status or body, and every request path is recorded.
//
// Also: a package installed from a published tree (its files and the tree's manifest.xml) and
// a launcher.exe script that records each start of it.
#pragma once

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/patch/patch_maker.h"
#include "platform/plugin/manifest.h"
#include "platform/plugin/testing/signing_keys.h"

namespace hx::testing {

class UpdateServer {
 public:
  UpdateServer() {
    static std::atomic<int> serial{0};
    root_ = std::filesystem::temp_directory_path() /
            ("hx_update_server_" + std::to_string(::getpid()) + "_" + std::to_string(serial++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      serve(req.path, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~UpdateServer() {
    server_.stop();
    thread_.join();
    std::filesystem::remove_all(root_);
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/" + path.
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }
  const std::filesystem::path& root() const { return root_; }

  // Publishes the package folder `input` as a patch tree below `path` (which ends with "/"):
  // the manifest carries `meta` with its BaseURL pointing at the tree and the given version.
  // Returns that BaseURL.
  std::string publish(const std::string& path, const std::filesystem::path& input,
                      Nelvor::Plugin::Manifest::ManifestData meta, const std::string& version) {
    meta.BaseURL = url(path);
    meta.Version = version;
    const std::filesystem::path templ = root_ / ("template_" + std::to_string(templates_++));
    Nelvor::Plugin::Manifest manifest(meta);
    if (!writeSigned(manifest, templ.string())) throw std::runtime_error("template not written");
    const std::filesystem::path out = root_ / path;
    std::filesystem::remove_all(out);
    Nelvor::Patch::PatchMaker maker;
    if (!maker.run(input.string(), out.string(), templ.string(), version, "", "",
                   SigningKeys::get().privateKey, "1")) {
      throw std::runtime_error("patch tree not written");
    }
    std::filesystem::remove(templ);
    return meta.BaseURL;
  }

  // A file of the server's folder, written as given.
  void put(const std::string& path, const std::string& body) {
    std::filesystem::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path, std::ios::binary | std::ios::trunc) << body;
  }

  // The path answers this status and body instead of its file.
  void answer(const std::string& path, int status, const std::string& body = "") {
    std::lock_guard lock(mutex_);
    answers_[path] = {status, body};
  }

  // Every path answers its file again.
  void clearAnswers() {
    std::lock_guard lock(mutex_);
    answers_.clear();
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int count(const std::string& path) const {
    int n = 0;
    for (const auto& seen : requests()) n += seen == path;
    return n;
  }
  void clearRequests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
  }

 private:
  void serve(const std::string& path, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(path);
      auto it = answers_.find(path);
      if (it != answers_.end()) {
        res.status = it->second.first;
        res.set_content(it->second.second, "application/octet-stream");
        return;
      }
    }
    const std::filesystem::path file = root_ / path.substr(1);
    std::ifstream in(file, std::ios::binary);
    if (path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file) || !in) {
      res.status = 404;
      return;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_content(body, path.ends_with(".xml") ? "text/xml" : "application/octet-stream");
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::filesystem::path root_;
  int templates_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<std::string> requests_;
};

// Installs a package as a patch of `treeFolder` (below the server's folder) would: every file of
// `input` copied into `target`, with the tree's manifest.xml.
inline void installCopy(const std::filesystem::path& input, const std::filesystem::path& treeFolder,
                        const std::filesystem::path& target) {
  std::filesystem::create_directories(target);
  std::filesystem::copy(
      input, target,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(treeFolder / "manifest.xml", target / "manifest.xml",
                             std::filesystem::copy_options::overwrite_existing);
}

// A launcher.exe in `folder` that appends one line "started <arguments>" to `record` each time it
// runs.
inline void writeRecordingLauncher(const std::filesystem::path& folder,
                                   const std::filesystem::path& record) {
  const std::filesystem::path launcher = folder / "launcher.exe";
  std::ofstream(launcher, std::ios::trunc)
      << "#!/bin/sh\necho \"started $*\" >> '" << record.string() << "'\n";
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add);
}

}  // namespace hx::testing
