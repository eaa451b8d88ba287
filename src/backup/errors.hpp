#pragma once
// The errors of the backup steps: the message is the operator's text.
#include <stdexcept>
#include <string>

namespace tarvo::backup {

class BackupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The database artifact could not be written (the writer's own text).
class DumpFailed : public BackupError {
 public:
  using BackupError::BackupError;
};

// tar left no archive, or one under 100 bytes (the writer's own text).
class EmptyArchive : public BackupError {
 public:
  using BackupError::BackupError;
};

// A command ended with a status that counts as failure, or ran past its time limit; the text
// names the command and the status (or the limit).
class CommandFailed : public BackupError {
 public:
  CommandFailed(std::string message, int exit_status, std::string command, std::string out,
                std::string err)
      : BackupError(std::move(message)),
        exit_status(exit_status),
        command(std::move(command)),
        out(std::move(out)),
        err(std::move(err)) {}
  int exit_status;
  std::string command, out, err;
};

}  // namespace tarvo::backup
