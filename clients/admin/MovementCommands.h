// The admin client's commands over the part server's second interface (IPartServer2):
//
//   Edit > History...   the selected part's movements, newest first, in a window of their own
//                       ("Part History"), where Undo takes back the selected movement
//   File > Import...    asks for a CSV file's path and imports its parts in one unit of work
//   File > Export...    asks for a path and writes every part there as CSV
//
// The CSV files are those of `partdb export --csv` and `partdb import` (RFC 4180, a header row
// naming the columns PARTNO, DESC, UNITPRICE, ONHAND, REORDER). As with the other commands, the
// window never changes its grid itself: the server's events do. Failures and refusals reach the
// error display with their messages, a bad file's with its line and column.
#pragma once

#include <string>

class QDialog;
class TMenuItem;

namespace Keldrin {

class TfrmMain;

// Adds History... to the end of form's Edit menu and Import... and Export... before Exit in its
// File menu; the form owns the items (named History1, Import1, Export1).
void AddMovementCommands(TfrmMain& form);

// The commands' bodies, for the items' OnClick.
void HistoryClick(TfrmMain& form);
void ImportClick(TfrmMain& form);
void ExportClick(TfrmMain& form);

// Writes every part of form's server to path as CSV; the number of parts.
int ExportParts(TfrmMain& form, const std::string& path);
// Imports the CSV file at path through form's server; the number of rows.
int ImportParts(TfrmMain& form, const std::string& path);

}  // namespace Keldrin
