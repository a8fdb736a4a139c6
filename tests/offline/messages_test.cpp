/*
 * Pins the exact words and codes a user gets when an offline operation fails. A table sends typed
 * errors through offline_command_error and compares both code and message. Raw texts then go
 * straight to friendly_offline_message, which picks its message from words found in the text, and
 * library_read_error is checked for its own two answers. Comparisons are for equality, so
 * rewording a message means changing the expected text here as well.
 */
#include <gtest/gtest.h>

#include "core/offline/messages.h"

using namespace mo;
using namespace mo::offline;
using api::ApiError;
using store::StoreError;

namespace {
// Expected both for typed errors and for raw texts, so the two tests cannot drift apart in
// wording.
const char* kSignedOutMsg = "You are signed out. Sign in and try again.";
const char* kCapMsg =
    "Your offline storage limit would be exceeded. Remove something you no longer need, or raise "
    "the limit.";
const char* kFallbackMsg = "Something went wrong while saving. Try again in a moment.";
}  // namespace

TEST(OfflineMessages, CommandErrorsOfOfflineErrors) {
  struct Case {
    OfflineError error;
    const char* code;
    const char* message;
  };
  // Just the first two rows give the code "signed_out"; the rest share "failed" and differ by
  // message alone. Status 403 and 429 have their own messages, while 500 and a plain 404 share
  // one.
  const Case cases[] = {
      {ApiError::signed_out(), "signed_out", kSignedOutMsg},
      {ApiError::no_credentials("no token"), "signed_out", kSignedOutMsg},
      {ApiError::http(403, "/papers/1"), "failed", "Your account is not allowed to save that paper."},
      {ApiError::http(429, "/papers/1"), "failed", "Morsella is busy. Try again in a few minutes."},
      {ApiError::http(500, "/papers/1"), "failed", "Morsella could not give the paper just now."},
      // A 404 carried as a plain HTTP status has no "not found" in its text.
      {ApiError::http(404, "/papers/1"), "failed", "Morsella could not give the paper just now."},
      {ApiError::not_found("/papers/1"), "failed", "Morsella does not have that paper."},
      // The network row comes before the not-found row.
      {ApiError::network("/papers/1", "host not found"), "failed",
       "Morsella could not be reached. Check your internet connection."},
      {ApiError::too_large("/papers/1", 10), "failed",
       "Morsella sent something the app could not read."},
      {ApiError::unexpected("/papers/1", "bad json"), "failed",
       "Morsella sent something the app could not read."},
      {StoreError::not_found(), "failed", "Morsella does not have that paper."},
      {StoreError::sqlite("disk I/O error"), "failed", "The offline library could not be updated."},
      {StoreError::newer_schema(9, 1), "failed", "The offline library could not be updated."},
      {StoreError::bad_migrations("gap"), "failed", kFallbackMsg},
      {OfflineError::cap_exceeded(1000), "failed", kCapMsg},
      {OfflineError::io("No space left on device"), "failed",
       "The files could not be written to this computer."},
      {OfflineError::unsafe_path("../x"), "failed",
       "The files could not be written to this computer."},
      {OfflineError::not_saved(5), "failed", "That paper is not saved on this computer."},
      {OfflineError::bad_job("save_paper (3): missing field"), "failed",
       "The request could not be understood."},
      {OfflineError::cancelled(), "failed", kFallbackMsg},
  };
  for (const auto& c : cases) {
    auto e = offline_command_error(c.error);
    // EXPECT lets the loop go on after a mismatch, and the display text tells which row failed.
    EXPECT_EQ(e.code, c.code) << c.error.display();
    EXPECT_EQ(e.message, c.message) << c.error.display();
  }
  // The display text carries the number of bytes, which the message for the user leaves out.
  EXPECT_EQ(display_offline_error(OfflineError::cap_exceeded(1000)),
            "the storage cap of 1000 bytes would be exceeded");
}

TEST(OfflineMessages, FriendlyMessageOfTexts) {
  EXPECT_EQ(friendly_offline_message(""), kFallbackMsg);
  // Matching ignores case and finds the phrase inside a longer text.
  EXPECT_EQ(friendly_offline_message("SIGNED OUT or session expired"), kSignedOutMsg);
  EXPECT_EQ(friendly_offline_message("The Storage Cap of 5 bytes"), kCapMsg);
  EXPECT_EQ(friendly_offline_message("cancelled"), kFallbackMsg);
}

TEST(OfflineMessages, LibraryReadErrors) {
  // The same store error that offline_command_error reports as "failed" keeps a code of its own
  // here.
  EXPECT_EQ(library_read_error(StoreError::not_found()),
            app::command_error("not_found", "That is not in the offline library."));
  EXPECT_EQ(library_read_error(StoreError::sqlite("locked")),
            app::command_error("failed", "The offline library could not be read."));
}
