#pragma once
// The files the server writes beside the disk file and in the run directory,
// and the only ones it ever removes:
// - beside the disk file, a save's temporary copy, named after the disk file
//   with FileReplace's mark (`<disk file>.nimbra-tmp-` and six letters or
//   digits), renamed over the disk file when whole; one that a killed save
//   left is removed at start-up and before each save. Nothing else there is
//   touched: the operator's copies ("nimbra.db.backup", "nimbra.db.202612"),
//   links and folders keep their bytes.
// - in the run directory's "lora" folder, the work copy ("nimbra.db"), the
//   files SQLite keeps beside it (its journal), and the note that names what
//   the copy continues (WorkCopyRecord, "nimbra.db.state").

#include <string>

namespace ServerOwnFiles {

// Removes the temporary files of saves of `diskPath` killed while they wrote,
// saying so (INFO; WARNING for one that cannot be removed).
void RemoveLeftoverSaves(const std::string& diskPath);

// Removes the work copy at `workPath` and the files SQLite keeps beside it,
// so that a new one is made; only while no connection to it is open.
void RemoveWorkCopyFiles(const std::string& workPath);

}  // namespace ServerOwnFiles
