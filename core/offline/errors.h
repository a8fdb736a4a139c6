// The error of saving, checking and reading papers offline.
#pragma once

#include <cstdint>
#include <string>

#include "core/api/errors.h"
#include "core/store/store.h"

namespace mo::offline {

struct OfflineError {
  // Cancelled: the user cancelled the paper's save. Stopped: the program is
  // stopping and cut the work short; it is resumed at the next start.
  enum class Kind { Api, Store, Io, CapExceeded, UnsafePath, NotSaved, BadJob, Cancelled, Stopped };
  Kind kind = Kind::Io;
  api::ApiError api;      // Api
  store::StoreError store;  // Store
  std::string text;       // Io, UnsafePath (the path), BadJob
  uint64_t cap = 0;       // CapExceeded
  int64_t paper_id = 0;   // NotSaved

  OfflineError() = default;
  OfflineError(api::ApiError e) : kind(Kind::Api), api(std::move(e)) {}             // NOLINT
  OfflineError(store::StoreError e) : kind(Kind::Store), store(std::move(e)) {}     // NOLINT
  OfflineError(const sql::SqlError& e) : OfflineError(store::StoreError(e)) {}      // NOLINT

  static OfflineError io(std::string t);
  static OfflineError cap_exceeded(uint64_t cap);
  // The path is shown as text, invalid UTF-8 replaced by U+FFFD.
  static OfflineError unsafe_path(std::string path);
  static OfflineError not_saved(int64_t paper_id);
  static OfflineError bad_job(std::string t);
  static OfflineError cancelled();
  static OfflineError stopped();

  // "file error: …", "the storage cap of … bytes would be exceeded", …; the
  // inner error's own text for Api and Store.
  std::string display() const;

  bool is_api(api::ApiError::Kind k) const { return kind == Kind::Api && api.kind == k; }
  // Api carrying SignedOut or NoCredentials.
  bool is_signed_out() const {
    return is_api(api::ApiError::Kind::SignedOut) || is_api(api::ApiError::Kind::NoCredentials);
  }
};

template <class T>
using OfflineResult = Result<T, OfflineError>;

}  // namespace mo::offline
