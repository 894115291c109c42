// panel/testing/fixture_root.h: an install root for tests, with stand-ins of outside programs.
//
// FixtureRoot makes a temporary install root beside a state folder of its own (services and
// registry, HX_OS_STATE_DIR) and removes both afterwards, ending every service still running
// first. PlaceNssm writes the install root's nssm.exe, the OS layer's nssm stand-in
// (os/testing/nssm_stand_in.h).
//
// Thread-safety: one test thread; it changes the process environment (see TempStateFolder).
#pragma once

#include <string>

#include "os/testing/temp_state_folder.h"

namespace Nelvor::Sync::testing {

class FixtureRoot {
 public:
  FixtureRoot();
  FixtureRoot(const FixtureRoot&) = delete;
  FixtureRoot& operator=(const FixtureRoot&) = delete;
  ~FixtureRoot();

  // The install root (native path, no trailing separator).
  const std::string& Root() const { return root_; }
  // Root() + "/" + relative, with "\" made "/".
  std::string Native(const std::string& relative) const;
  // Writes `content` to the file `relative` under the root, making its folders.
  void Write(const std::string& relative, const std::string& content) const;

  // The nssm.exe stand-in described above; returns its path.
  std::string PlaceNssm() const;
  // The install root's srvany.exe: run as a service's program, it runs the Application of
  // "SYSTEM\ControlSet001\Services\<service>\Parameters" with its AppParameters (split at
  // blanks by the shell) in its AppDirectory. Returns its path.
  std::string PlaceSrvany() const;
  // The system program SC in the folder `relative` under the root ("SC DELETE <service>"
  // deletes the service); returns the folder, which callers put on PATH.
  std::string PlaceSc(const std::string& relative) const;
  // etcd\etcd.exe, a script that runs Debian's etcd with its arguments, and its
  // etcd\etcd-config.yml: loopback ports of its own and a data folder under the root. Returns
  // the client URL.
  std::string PlaceEtcd() const;
  // A script `relative` under the root with `body` after "#!/bin/sh" (made executable).
  std::string PlaceScript(const std::string& relative, const std::string& body) const;

  // The state folder.
  const hx::os::testing::TempStateFolder& State() const { return state_; }

 private:
  hx::os::testing::TempStateFolder state_;
  std::string root_;
};

}  // namespace Nelvor::Sync::testing
