// panel/dialog_forms.h: the form that the certificate dialogs share.
//
// A bold 10-point heading; a grid of five columns, one row per field: an 8-point label, an empty
// cell, a 250-pixel text field, an empty cell and either an empty cell or a 150-pixel "Select"
// button; a row of two 150-pixel buttons, the first with the OK id, then "Cancel".
//
// Thread-safety: the GUI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

namespace Nelvor::Sync {

void AddFormHeading(wxDialog* dialog, wxBoxSizer* box, const wxString& text);
wxFlexGridSizer* NewFormGrid();
// `button_id` wxID_NONE: no "Select" button in the row.
wxTextCtrl* AddFormRow(wxDialog* dialog, wxFlexGridSizer* grid, const wxString& label,
                       wxWindowID field_id, wxWindowID button_id = wxID_NONE);
void AddFormButtons(wxDialog* dialog, wxBoxSizer* box, const wxString& ok_label);
// The box becomes the dialog's sizer; the dialog fits it, which is also its minimum size.
void FinishForm(wxDialog* dialog, wxBoxSizer* box);

}  // namespace Nelvor::Sync
