// panel/database_row.h: the Database row.
//
// mongodb\bin\mongod.exe runs as the service `MongoDB`, which the program registers itself when
// run with "--config <absolute mongodb.conf> --install", or, without a service, as a plain
// process started in its folder with "--config mongodb.conf" that outlives the panel. Every
// Start and Install first ends the first running mongod.exe and deletes data\mongod.lock; Stop
// does so only when no service is registered. Before registering, the shipped relative data
// and log paths of mongodb.conf are made absolute (MakeDatabasePathsAbsolute): the new text goes
// to a temporary file beside it that then replaces it, so a failed write leaves the old file.
// Thread-safety: the GUI thread only.
#pragma once

namespace Nelvor::Sync {

void OnDatabaseStart();
void OnDatabaseStop();
void OnDatabaseInstall();
void OnDatabaseConfig();

void KillDatabaseProcess();
void MakeDatabasePathsAbsolute();

}  // namespace Nelvor::Sync
