#include "core/offline/messages.h"

#include <array>

#include "core/base/text.h"

namespace mo::offline {
namespace {

struct MessageRow {
  std::array<std::string_view, 2> keywords;  // an empty second keyword matches nothing
  std::string_view message;
};

// Tested in order; the first row with a keyword anywhere in the text wins, so
// the order settles texts that hold two keywords (a network error about a
// host that was "not found" is still a network error).
const std::array<MessageRow, 12> kMessages = {{
    {{"signed out", "no credentials"}, "You are signed out. Sign in and try again."},
    {{"storage cap"},
     "Your offline storage limit would be exceeded. Remove something you no longer need, or "
     "raise the limit."},
    {{"network error"}, "Morsella could not be reached. Check your internet connection."},
    {{"not found"}, "Morsella does not have that paper."},
    {{"http 403"}, "Your account is not allowed to save that paper."},
    {{"http 429"}, "Morsella is busy. Try again in a few minutes."},
    {{"http "}, "Morsella could not give the paper just now."},
    {{"unexpected response", "larger than"}, "Morsella sent something the app could not read."},
    {{"file error", "unsafe path"}, "The files could not be written to this computer."},
    {{"database error", "newer version"}, "The offline library could not be updated."},
    {{"is not saved offline"}, "That paper is not saved on this computer."},
    {{"bad job"}, "The request could not be understood."},
}};

constexpr std::string_view kFallback = "Something went wrong while saving. Try again in a moment.";

}  // namespace

std::string friendly_offline_message(std::string_view error_text) {
  std::string lower = text::ascii_lower(error_text);
  for (const auto& row : kMessages)
    for (auto keyword : row.keywords)
      if (!keyword.empty() && lower.find(keyword) != std::string::npos) return std::string(row.message);
  return std::string(kFallback);
}

app::CommandError offline_command_error(OfflineError e) {
  auto code = e.is_signed_out() ? app::code::kSignedOut : app::code::kFailed;
  return app::command_error(code, friendly_offline_message(display_offline_error(e)));
}

app::CommandError library_read_error(store::StoreError e) {
  if (e.kind == store::StoreError::Kind::NotFound)
    return app::command_error(app::code::kNotFound, "That is not in the offline library.");
  return app::command_error(app::code::kFailed, "The offline library could not be read.");
}

}  // namespace mo::offline
