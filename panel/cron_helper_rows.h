// panel/cron_helper_rows.h: the Cron Task and Harbex Helper rows.
//
// Both register a program of this system directly with the service manager (own process,
// automatic start, the display name as description): `hxsched` runs the install root's
// hxsched.exe ("Harbex Cron Service"), `hxntfs` HarbexHelper\hxntfs.exe ("Harbex Helper").
// The Cron Task row ends a running hxsched.exe before Start and Install (and at Stop without a
// service) and asks before installing; the Harbex Helper row acts on its service only and
// leaves its row's text and buttons to the status pass. Thread-safety: the GUI thread only.
#pragma once

namespace Nelvor::Sync {

void OnCronTaskStart();
void OnCronTaskStop();
void OnCronTaskInstall();
void OnCronTaskConfig();
void KillCronProcess();

void OnNtfsHelperStart();
void OnNtfsHelperStop();
void OnNtfsHelperInstall();
void OnNtfsHelperConfig();

}  // namespace Nelvor::Sync
