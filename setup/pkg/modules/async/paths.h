// setup/pkg/modules/async/paths.h: the path texts of the async module, as pure functions
// (globPluginsBat reads one folder).
//
// Paths here are in the Windows form of the configuration ("\" joins, pkg/winpath cleans); the
// installers' paths are joined with "/" instead (pkg/slashpath), leaving the configured folder's
// own backslashes as they are.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "pkg/errors/error.h"

namespace hx::setup::async {

// The parts joined by "\" and cleaned.
std::string joinPath(std::initializer_list<std::string_view> parts);

// `root` + "installers" + `name`, joined by "/" and cleaned as a "/"-separated path.
std::string installerPath(std::string_view root, std::string_view name);

// True when both texts, each trimmed of white space and then of double quotes at both ends,
// cleaned and lower-cased, are the same.
bool samePath(std::string_view a, std::string_view b);

// The folder that holds the "rabbitmq_server-<version>" folder in which the program of a
// service's command line lies (at any depth); "" when there is none.
std::string serverBaseFromBinary(std::string_view command_line);

// The last, in lexical order of the folder names, of
// folder\rabbitmq_server-*\sbin\rabbitmq-plugins.bat; "no rabbitmq-plugins.bat under %q" when
// there is none.
hx::Result<std::string> globPluginsBat(std::string_view folder);

}  // namespace hx::setup::async
