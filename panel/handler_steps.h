// panel/handler_steps.h: the steps that the component rows' handlers are built from.
//
// - RunGuarded: the guard around every handler and status pass: an exception that escapes `body`
//   is logged at error priority under `where` and dropped, so that no failure ends the panel.
// - InstallMode: what an install routine that other rows call does after registering.
// - RunInstallSequence: "Service already installed" when the service exists; otherwise the
//   row's preparation (false ends the handler), the registration under the busy window "Please
//   wait, installing Service..." (an exception there gives a "Failed to Install as service" box),
//   then the final check against the service manager: "Service installed OK" or "Failed to
//   install Service".
// - RunRegistrationStep: `step` under the busy window "Please wait, installing Service..."; an
//   exception there gives the "Failed to Install as service" box (with the short name of a POCO
//   error) and counts as going on (true); otherwise the step's own answer.
// - OpenConfigLink: a row's Config link, Notepad on the file, nothing checked or reported.
// - RegisterNodeService: a Node.js script registered through nssm with the install root's
//   node.exe, working in its folder under the install root; it is not started.
// Boxes go through the screen of PanelSystem(). Thread-safety: the GUI thread only.
#pragma once

#include <functional>
#include <string>

namespace Nelvor::Sync {

enum class InstallMode { InstallOnly, InstallAndStart, StartOnly };

void RunGuarded(const std::string& where, const std::function<void()>& body);

void RunInstallSequence(const std::string& service, const std::function<bool()>& prepare,
                        const std::function<void()>& register_step);

// The install sequence's last step: "Service installed OK" or "Failed to install Service".
void FinalInstallCheck(const std::string& service);

bool RunRegistrationStep(const std::function<bool()>& step);

void OpenConfigLink(const std::string& config_path);

// `folder` is relative to the install root ("pushservice"), `script` to that folder.
bool RegisterNodeService(const std::string& service, const std::string& folder,
                         const std::string& script);

}  // namespace Nelvor::Sync
