// A real store in a temporary data folder, with helpers that put saved
// papers into it the way a save leaves them (bundle row, file rows, files).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/offline/paths.h"
#include "core/store/bundles.h"
#include "core/store/papers.h"
#include "support/temp_dir.h"

namespace mo::testing {

// The helpers that assert return void because gtest's ASSERT macros leave by a bare return. A
// failed one ends only that helper, so the test body carries on unless it checks
// HasFatalFailure().
class LibraryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = store::open_store(data.path());
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with db unset.
    ASSERT_TRUE(s) << s.error().display();
    db = *s;
  }

  std::filesystem::path offline_root() const { return data.path() / "offline"; }
  std::filesystem::path dir_of(int64_t paper_id) const {
    return offline::bundle_dir(offline_root(), paper_id);
  }

  void exec(const std::string& sql) {
    auto r = db->with([&](sql::Connection& c) { return c.exec(sql); });
    ASSERT_TRUE(r) << r.error().message << "\n" << sql;
  }

  void put_bundle(const store::BundleRow& row) {
    ASSERT_TRUE(store::upsert_bundle(*db, row, 100));
  }
  // Builds the row in memory only; nothing is stored until it is passed to put_bundle.
  store::BundleRow bundle(int64_t paper_id, store::BundleState state = store::BundleState::Ready) {
    store::BundleRow r;
    r.paper_id = paper_id;
    r.state = state;
    return r;
  }

  // A file row of `size` bytes; with `content`, the file is written too.
  void put_file(int64_t paper_id, const std::string& rel, const std::string& kind, int64_t size,
                const std::string* content = nullptr) {
    // The size is stored as given, not measured: size 10 with content "abc" records 10 while three
    // bytes are written.
    ASSERT_TRUE(store::upsert_bundle_file(*db, paper_id, rel, kind, size, std::string(64, 'a')));
    if (content) write(paper_id, rel, *content);
  }
  void write(int64_t paper_id, const std::string& rel, const std::string& content) {
    auto path = dir_of(paper_id) / rel;
    // rel may contain folders, as in images/fig1.png, and they must exist before the file can be
    // created.
    std::filesystem::create_directories(path.parent_path());
    write_file(path, content);
  }

  void put_paper(int64_t id, const std::string& title, const std::string& authors = "",
                 const std::string& meta_json = "{}",
                 std::optional<std::string> published = std::nullopt,
                 std::optional<std::string> arxiv = std::nullopt) {
    store::PaperRow p;
    p.id = id;
    p.title = title;
    p.authors = authors;
    p.meta_json = meta_json;
    p.published_date = std::move(published);
    p.arxiv_id = std::move(arxiv);
    ASSERT_TRUE(store::upsert_paper(*db, p));
  }

  void put_project(int64_t id, const std::string& name, std::vector<int64_t> papers,
                   bool keep = false, std::optional<int64_t> saved_at = std::nullopt) {
    store::ProjectRow p;
    p.id = id;
    p.name = name;
    p.saved_at = saved_at;
    ASSERT_TRUE(store::upsert_project(*db, p));
    // With keep false nothing is called, so a repeat call for the same id does not clear a flag
    // set earlier.
    if (keep) {
      ASSERT_TRUE(store::set_project_keep_offline(*db, id, true));
    }
    ASSERT_TRUE(store::replace_project_papers(*db, id, papers));
  }

  // Declared before db, and members are destroyed in reverse order, so the folder outlives this
  // handle on the store inside it.
  TempDir data;
  store::StorePtr db;
};

}  // namespace mo::testing
