// panel/component_handlers.h: binds the component rows' routines to the dialog's handlers.
//
// RegisterComponentHandlers gives each row handler of the main dialog ("OnEtcdStart") the
// routine of its row. Thread-safety: the GUI thread, at start-up.
#pragma once

namespace Nelvor::Sync {

class MyDialog;

void RegisterComponentHandlers(MyDialog& dialog);

}  // namespace Nelvor::Sync
