#include "panel/dialog_forms.h"

#include <wx/button.h>
#include <wx/stattext.h>

namespace Nelvor::Sync {
namespace {

const int kCell = wxALL | wxALIGN_CENTER_VERTICAL;

void AddEmptyCell(wxDialog* dialog, wxFlexGridSizer* grid) {
  grid->Add(new wxStaticText(dialog, wxID_STATIC, wxEmptyString), 0, kCell, 5);
}

}  // namespace

void AddFormHeading(wxDialog* dialog, wxBoxSizer* box, const wxString& text) {
  auto* heading = new wxStaticText(dialog, wxID_STATIC, text);
  wxFont font = dialog->GetFont();
  font.SetPointSize(10);
  font.SetWeight(wxFONTWEIGHT_BOLD);
  heading->SetFont(font);
  box->Add(heading, 0, wxALL, 10);
}

wxFlexGridSizer* NewFormGrid() { return new wxFlexGridSizer(5, 0, 0); }

wxTextCtrl* AddFormRow(wxDialog* dialog, wxFlexGridSizer* grid, const wxString& label,
                       wxWindowID field_id, wxWindowID button_id) {
  auto* text = new wxStaticText(dialog, wxID_STATIC, label);
  wxFont font = dialog->GetFont();
  font.SetWeight(wxFONTWEIGHT_NORMAL);
  font.SetPointSize(8);
  text->SetFont(font);
  grid->Add(text, 0, kCell, 5);
  AddEmptyCell(dialog, grid);
  auto* field = new wxTextCtrl(dialog, field_id, wxEmptyString, wxDefaultPosition, wxSize(250, -1));
  grid->Add(field, 0, kCell, 5);
  AddEmptyCell(dialog, grid);
  if (button_id == wxID_NONE)
    AddEmptyCell(dialog, grid);
  else
    grid->Add(new wxButton(dialog, button_id, "Select", wxDefaultPosition, wxSize(150, -1)), 0,
              kCell, 5);
  return field;
}

void AddFormButtons(wxDialog* dialog, wxBoxSizer* box, const wxString& ok_label) {
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxButton(dialog, wxID_OK, ok_label, wxDefaultPosition, wxSize(150, -1)), 0, wxALL,
           3);
  row->Add(new wxButton(dialog, wxID_CANCEL, "Cancel", wxDefaultPosition, wxSize(150, -1)), 0,
           wxALL, 3);
  box->Add(row, 0, wxALL, 10);
}

void FinishForm(wxDialog* dialog, wxBoxSizer* box) {
  dialog->SetSizer(box);
  box->Fit(dialog);
  box->SetSizeHints(dialog);
}

}  // namespace Nelvor::Sync
