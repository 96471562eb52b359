// How the layers below a program's run report a failure that their caller handles.
//
// A Status is success, or a failure with its kind (Code) and its reason: one line
// for the user, naming what failed and where ("lib.old: record 3: peak list cut
// short (...)"). Callers decide on the code, not on which function they called. A
// Result<T> is a T, or the Status of the failure that kept it from being made. The
// run (the converter's driver, vorrel-check's command line) turns a failure into its
// message and, by the one rule of status/program.h, its exit status.
//
// Exceptions are kept for failures that travel out of deep code to the one place
// that handles them: a database that cannot be read while it is checked
// (check::DatabaseError, out of any query, which vorrel-check's check of the file
// turns into a failure), a library that changed since its validating pass
// (LibraryChangedError, out of a reader deep in a batch's work or a comparison, on
// any thread: the ordered pipeline carries it from a worker to the floor, where the
// conversion loop and vorrel-check each turn it into a kChanged failure; a worker of
// vorrel-check's comparison that meets one leaves the record to the floor, which
// reads it again), a VORREL_THREADS setting that is no number of threads
// (ThreadSettingError, out of the thread count that both programs ask for first),
// memory that runs out (std::bad_alloc; once the output is open, the converter makes
// it the output's failure), and, inside the reader, a cut layout or a failed read
// out of the walk to the reader's entry points, which return it. The output keeps
// its first fatal failure as a Status that every later call returns
// (output/output_database.h): no failure of the output is thrown. Besides these, a
// few guards throw where a caller broke what the layers above establish
// (modification codes that fit their sequence, arrays that zlib can address).
// Whatever escapes a run all the same ends it with one line and the program's failure
// status (status/program.h), never with an abort.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace vorrel {

class [[nodiscard]] Status {
 public:
  // The kind of a failure.
  enum class Code {
    kInput,    // the input cannot be opened or read
    kFormat,   // the input's layout is cut short or announces more than it holds
    kRefused,  // the input reads, but no conversion can convert it
    kChanged,  // the input is no longer what was first read
    kUsage,    // the command line or the environment asks for what cannot be done
    kOutput,   // the output cannot be opened, written, committed or made durable
    kMemory,   // memory ran out
  };

  // Success.
  Status() = default;
  static Status failure(Code code, std::string reason) {
    return Status(code, std::move(reason));
  }

  bool ok() const { return !failure_; }
  // The kind of failure; only for a failure.
  Code code() const { return failure_->code; }
  // Why it failed; only for a failure.
  const std::string& reason() const { return failure_->reason; }

 private:
  struct Failure {
    Code code;
    std::string reason;
  };
  Status(Code code, std::string reason) : failure_(Failure{code, std::move(reason)}) {}
  std::optional<Failure> failure_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: a value is a success
  // `failure` must not be ok.
  Result(Status failure) : status_(std::move(failure)) {}  // NOLINT

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // The value; only for a success.
  T& value() { return *value_; }
  const T& value() const { return *value_; }

 private:
  std::optional<T> value_;
  Status status_;
};

}  // namespace vorrel
