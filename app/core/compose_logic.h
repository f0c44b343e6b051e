#pragma once
// Screen logic of the Compose and Git screens that needs no widgets: the
// visual editor's text <-> number conversions, the variable editor's rows,
// the line comparison of two Compose texts and the error items of a refused
// Compose request.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/api_pending.h"
#include "app/core/source_records.h"

namespace vl::app {

// Surrounding white space (Unicode) removed.
std::string trimText(std::string_view s);

// ---- Visual editor numbers ----
// A field's number: nullopt when the text is not empty and is no number >= 0
// that fits (the field is marked, and nothing is saved). Empty text is 0.

inline constexpr int64_t kNanosPerCore = 1'000'000'000;
inline constexpr int64_t kBytesPerMegabyte = 1'048'576;

// Cores as a decimal ("1.5", a whole number keeps ".0"); empty for 0.
std::string coresText(int64_t nanoCpus);
// Whole megabytes, remainder dropped; empty for 0.
std::string megabytesText(int64_t bytes);
// The number; empty for 0.
std::string wholeText(int64_t n);

std::optional<int64_t> parseCores(std::string_view text);      // to nano-CPUs
std::optional<int64_t> parseMegabytes(std::string_view text);  // to bytes
std::optional<int64_t> parseWhole(std::string_view text);

inline constexpr std::string_view kRestartChoices[] = {"no", "always", "on-failure",
                                                       "unless-stopped"};

// One environment row of a service form, as typed.
struct EnvRowText {
  std::string key, value;
};

// A service card's texts. Built from a parsed service and turned back into
// one by toDraft, which reports the number fields that are marked.
struct ServiceForm {
  enum class Field { cpu, memoryLimit, memoryReservation, interval, timeout, retries, startPeriod };
  std::string name, image, command;
  std::string restart = "no";
  std::vector<std::string> ports, volumes;
  std::vector<EnvRowText> environment;
  std::string cpu, memoryLimit, memoryReservation;
  std::string healthCheckTest;
  std::string interval, timeout, retries, startPeriod;

  static ServiceForm fromDraft(const ComposeServiceDraft& d);
  // The default first service ("web") and an added one (no name).
  static ServiceForm defaultService();
  static ServiceForm blankService() { return {}; }

  struct Converted {
    ComposeServiceDraft draft;
    std::vector<Field> marked;  // in field order
  };
  Converted toDraft() const;
  // Whether the text of `f` is acceptable.
  static bool fieldValid(Field f, std::string_view text);
};

inline constexpr std::string_view kFixMarkedFields = "Fix the marked fields first.";

// ---- Variable editor ----
// The rows as saved: key and label trimmed, the value as typed, rows without
// a key left out.
std::vector<EnvVariable> currentVariables(const std::vector<EnvVariable>& rows);

// ---- Line comparison ----
enum class DiffOp { equal, insert, remove };
struct DiffLine {
  DiffOp op;
  std::string text;
  friend bool operator==(const DiffLine&, const DiffLine&) = default;
};

// Above this many table cells (after the common leading lines are taken off)
// the comparison uses linear space; its result has as many equal lines as the
// table's, though lines that tie may be placed differently.
inline constexpr int64_t kLineDiffTableCellCap = 4'000'000;

// Lines of `older` against `newer`, split at "\n" only; the longest common
// subsequence of whole lines, a deletion before an insertion on a tie.
std::vector<DiffLine> computeLineDiff(std::string_view older, std::string_view newer);
// The plain table walk, whatever the size (the reference for tests).
std::vector<DiffLine> computeLineDiffTable(std::string_view older, std::string_view newer);
std::vector<std::string> splitLines(std::string_view text);

// ---- Errors of Compose requests ----
// A refused request's items: the members of an "errors" list in a JSON body,
// else the error text whole; any other failure's text form.
std::vector<std::string> extractErrors(const ApiError& error);
std::string joinLines(const std::vector<std::string>& items);

}  // namespace vl::app
