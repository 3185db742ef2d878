#pragma once

#include <QString>

// Makes "python3" and "python", for the rest of the test process and every
// child it starts, the interpreters those names lead to now, linked from a
// folder put first on PATH. A version manager's shim in their place is a
// shell script that takes seconds to start an interpreter on a loaded
// machine; tests that start dozens of interpreters pay it once here instead
// of at every start. A name not found on PATH stays missing. Returns false
// with the reason when python3 cannot be found or asked where it lives; PATH
// is then left as it was.
bool useRealPythonInterpreters(QString* error = nullptr);
