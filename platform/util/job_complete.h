// util/job_complete.h: how a job tells the user manager that it has ended without being stopped.
#pragma once

namespace Nelvor::Util {

// Posts "JOBCOMPLETE" to "UserManager" through the main dispatcher, with the key of the web user
// interface (source 70, role owner, location local, no context) and nothing else.
void postJobComplete();

}  // namespace Nelvor::Util
