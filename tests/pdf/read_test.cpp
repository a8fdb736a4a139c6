#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/pdf/read.h"
#include "core/sync/pdf_record.h"
#include "support/pdf_reader.h"
#include "support/temp_dir.h"
#include "support/test_pdf.h"

using namespace mo::pdf;
using mo::testing::real_reader;
using mo::test::PdfBuilder;

namespace {

const PdfLimits kLimits;

std::string hello_pdf() { return mo::test::pdf_with_pages({"BT /F1 12 Tf (Hello) Tj ET"}); }

std::string describe(const PdfReadResult& r) {
  if (!r) return std::string(mo::sync::read_failure_text(r.error()));
  std::string out = "info:";
  for (const auto& s : r->info) out += "[" + s + "]";
  out += r->xmp ? " xmp:" + std::to_string(r->xmp->size()) : " no xmp";
  for (const auto& p : r->pages) out += fmt::format(" page {}:[{}]", p.page, p.text);
  return out;
}

std::string read_here(std::string bytes, const PdfLimits& limits = kLimits) {
  return describe(pdf_reader_thread(std::move(bytes), limits));
}

TEST(PdfRead, HeaderWithinTheFirstKilobyte) {
  EXPECT_EQ(read_here("%PDF"), "not_pdf");
  EXPECT_EQ(read_here(""), "not_pdf");
  EXPECT_EQ(read_here("hello, this is no PDF at all"), "not_pdf");
  EXPECT_EQ(read_here(std::string(1019, 'x') + hello_pdf()), "info: no xmp page 1:[Hello\n]");
  EXPECT_EQ(read_here(std::string(1020, 'x') + hello_pdf()), "not_pdf");
  EXPECT_EQ(read_here("%PDF-1.4 but nothing after it"), "malformed");
}

TEST(PdfRead, EncryptionAndDamage) {
  PdfBuilder b;
  b.add_page({"BT /F1 12 Tf (Secret) Tj ET"});
  b.set_trailer("Info", "<< /Title (Shh) >>");
  PdfBuilder::Options owner_only;
  owner_only.encrypt = true;
  PdfBuilder::Options with_user = owner_only;
  with_user.user_password = "user";
  // Only an owner password: opens with the empty user password, strings and
  // streams decrypted.
  EXPECT_EQ(read_here(b.write(owner_only)), "info:[Shh] no xmp page 1:[Secret\n]");
  EXPECT_EQ(read_here(b.write(with_user)), "encrypted");

  // A security handler QPDF does not know; its message speaks of encryption,
  // but it is no password problem. The trailer key is renamed in the bytes.
  PdfBuilder u;
  u.add_page({"BT ET"});
  u.set_trailer("Zncrypt", std::to_string(u.add("<< /Filter /FooBar /V 1 /R 2 /O (x) /U (y) /P -4 >>")) + " 0 R");
  std::string unknown = u.write();
  unknown.replace(unknown.find("/Zncrypt"), 8, "/Encrypt");
  EXPECT_EQ(read_here(unknown), "malformed");

  std::string whole = hello_pdf();
  EXPECT_EQ(read_here(whole.substr(0, whole.size() / 2)), "malformed");
}

TEST(PdfRead, InfoStrings) {
  struct Case {
    const char* entries;
    const char* info;
  };
  const Case cases[] = {
      // UTF-16BE after FE FF; the odd last byte dropped.
      {"/Title <FEFF00480069D83DDE0000>", "[Hi\xF0\x9F\x98\x80]"},
      // A lone surrogate, high or low.
      {"/Title <FEFFD83D0041DC00>", "[\xEF\xBF\xBD" "A\xEF\xBF\xBD]"},
      {"/Title <FEFF>", "[]"},
      {"/Title <FE>", "[\xC3\xBE]"},
      // Without the mark every byte is its own code point.
      {"/Title <E9>", "[\xC3\xA9]"},
      {"/Title <FFFE41>", "[\xC3\xBF\xC3\xBE" "A]"},
      // The DOI key in any case.
      {"/DOI (10.1000/xyz)", "[doi:10.1000/xyz]"},
      {"/doi (10.1000/xyz)", "[doi:10.1000/xyz]"},
      {"/Doi <FEFF0031>", "[doi:1]"},
      {"/DOIs (x)", "[x]"},
      // Only direct strings.
      {"/Count 3 /Flag true /Name /Value /List [(a)] /Sub << /T (b) >>", ""},
  };
  for (const Case& c : cases) {
    PdfBuilder b;
    b.set_trailer("Info", "<< " + std::string(c.entries) + " >>");
    EXPECT_EQ(read_here(b.write()), "info:" + std::string(c.info) + " no xmp") << c.entries;
  }
}

TEST(PdfRead, InfoStringLengthLimitIndirectValuesAndOrder) {
  PdfBuilder b;
  int title = b.add("(Indirect title)");
  int info = b.add(fmt::format("<< /Aaaa ({}) /Bbbb ({}) /Title {} 0 R /Cccc (c) >>",
                               std::string(4096, 'a'), std::string(4097, 'b'), title));
  b.set_trailer("Info", fmt::format("{} 0 R", info));
  std::string bytes = b.write();
  bytes.replace(bytes.find("/Aaaa"), 5, "/Zzzz");  // first in the file, last in key order
  auto r = pdf_reader_thread(bytes, kLimits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->info, (std::vector<std::string>{std::string(4096, 'a'), "c"}));
}

TEST(PdfRead, InfoThatIsNoDictionaryLeavesInfoEmpty) {
  PdfBuilder b;
  b.add_page({"BT /F1 12 Tf (Still read) Tj ET"});
  b.set_trailer("Info", "[(a) (b)]");
  EXPECT_EQ(read_here(b.write()), "info: no xmp page 1:[Still read\n]");
}

TEST(PdfRead, XmpWithinOneMebibyteRawOrDeflated) {
  for (bool deflated : {false, true}) {
    for (size_t size : {size_t{1'048'576}, size_t{1'048'577}}) {
      PdfBuilder b;
      b.set_catalog("Metadata",
                    std::to_string(b.add_stream(std::string(size, 'x'), "<< /Type /Metadata /Subtype /XML >>")) + " 0 R");
      PdfBuilder::Options o;
      o.compress = deflated;
      std::string expect = size == 1'048'576 ? "info: xmp:1048576" : "info: no xmp";
      EXPECT_EQ(read_here(b.write(o)), expect) << size << (deflated ? " deflated" : " raw");
    }
  }
  // The smaller cap of the two wins.
  PdfBuilder b;
  b.set_catalog("Metadata", std::to_string(b.add_stream("<x:xmpmeta>\xFF</x:xmpmeta>")) + " 0 R");
  PdfLimits small = kLimits;
  small.max_decompressed_bytes = 10;
  EXPECT_EQ(read_here(b.write(), small), "info: no xmp");
  auto r = pdf_reader_thread(b.write(), kLimits);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->xmp, "<x:xmpmeta>\xEF\xBF\xBD</x:xmpmeta>");
}

TEST(PdfRead, FirstPagesOnly) {
  std::vector<std::string> pages;
  for (int i = 1; i <= 10; ++i) pages.push_back(fmt::format("BT /F1 12 Tf (Page {}) Tj ET", i));
  std::string ten = mo::test::pdf_with_pages(pages);
  EXPECT_EQ(read_here(ten), "info: no xmp page 1:[Page 1\n] page 2:[Page 2\n]");
  PdfLimits none = kLimits;
  none.max_pages = 0;
  EXPECT_EQ(read_here(ten, none), "info: no xmp");

  // A page over the decoding budget is listed empty; the next is still read.
  std::string bomb = mo::test::pdf_with_pages(
      {"BT /F1 12 Tf (x) Tj ET" + std::string(9u << 20, ' '), "BT /F1 12 Tf (Next) Tj ET"});
  EXPECT_EQ(read_here(bomb), "info: no xmp page 1:[] page 2:[Next\n]");
}

TEST(PdfRead, AnswersTravelWholeOrNotAtAll) {
  PdfText t;
  t.info = {"a", std::string("\x00\xFF", 2), ""};
  t.xmp = "<xmp/>";
  t.pages = {{1, "one\n"}, {2, ""}};
  const PdfReadResult answers[] = {t, PdfText{}, mo::fail(ReadFailure::Encrypted),
                                   mo::fail(ReadFailure::NotPdf)};
  for (const PdfReadResult& a : answers) {
    std::string bytes = encode_pdf_answer(a);
    auto back = decode_pdf_answer(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(describe(*back), describe(a));
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decode_pdf_answer(bytes.substr(0, cut))) << describe(a) << " cut at " << cut;
    }
    EXPECT_FALSE(decode_pdf_answer(bytes + '\0'));
  }
  EXPECT_FALSE(decode_pdf_answer(std::string("MOPDF1F\x09", 8)));
  EXPECT_FALSE(decode_pdf_answer(std::string("MOPDF1F\x00", 8)));  // empty is decided before reading
}

// ---- the helper process ----

PdfLimits with_timeout(std::chrono::milliseconds t) {
  PdfLimits l = kLimits;
  l.timeout = t;
  return l;
}

// A stand-in helper: a shell script in `dir`.
PdfReaderProgram stand_in(const mo::testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::filesystem::path p = dir / name;
  mo::testing::write_file(p, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return PdfReaderProgram{p};
}

TEST(PdfReaderProcess, TheHelperAnswersLikeTheReaderThread) {
  PdfBuilder b;
  b.set_trailer("Info", "<< /Title (A title) /DOI (10.1000/xyz) >>");
  b.set_catalog("Metadata", std::to_string(b.add_stream("<xmp/>")) + " 0 R");
  b.add_page({"BT /F1 12 Tf (One) Tj ET"});
  b.add_page({"BT /F1 12 Tf (Two) Tj ET"});
  b.add_page({"BT /F1 12 Tf (Three) Tj ET"});
  std::string bytes = b.write();
  auto here = pdf_reader_thread(bytes, kLimits);
  auto there = read_pdf_with_timeout(bytes, kLimits, real_reader());
  EXPECT_EQ(describe(there), describe(here));
  EXPECT_EQ(describe(there), "info:[doi:10.1000/xyz][A title] xmp:6 page 1:[One\n] page 2:[Two\n]");
  EXPECT_EQ(describe(read_pdf_with_timeout("%PDF", kLimits, real_reader())), "not_pdf");
  // Encrypted, it opens with the empty user password there too (the helper
  // loads its cipher library for that alone).
  PdfBuilder::Options owner_only;
  owner_only.encrypt = true;
  EXPECT_EQ(describe(read_pdf_with_timeout(b.write(owner_only), kLimits, real_reader())), describe(here));
  PdfBuilder::Options with_user = owner_only;
  with_user.user_password = "user";
  EXPECT_EQ(describe(read_pdf_with_timeout(b.write(with_user), kLimits, real_reader())), "encrypted");

  // Reads at the same time each have their own helper.
  std::vector<std::string> answers(4);
  {
    std::vector<std::jthread> readers;
    for (std::string& a : answers) {
      readers.emplace_back([&a, &bytes] { a = describe(read_pdf_with_timeout(bytes, kLimits, real_reader())); });
    }
  }
  for (const std::string& a : answers) EXPECT_EQ(a, describe(here));
}

TEST(PdfReaderProcess, AHelperPastTheDeadlineIsKilledAndReaped) {
  mo::testing::TempDir dir;
  std::string pid_file = (dir / "pid").string();
  auto sleeper = stand_in(dir, "sleeper", "echo $$ > '" + pid_file + "'\nexec sleep 30");
  auto r = read_pdf_with_timeout(hello_pdf(), with_timeout(std::chrono::milliseconds(200)), sleeper);
  EXPECT_EQ(describe(r), "timed_out");
  pid_t pid = std::stoi(mo::testing::read_file(pid_file));
  EXPECT_EQ(::kill(pid, 0), -1);  // neither running nor left as a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(PdfReaderProcess, AHelperThatEndsWithoutAWholeAnswerIsMalformed) {
  mo::testing::TempDir dir;
  // A long limit: these must be answered when the helper ends, not at the deadline.
  const PdfLimits patient = with_timeout(std::chrono::minutes(5));
  const std::pair<const char*, const char*> helpers[] = {
      {"crasher", "kill -SEGV $$"},
      {"quitter", "exit 0"},
      {"mumbler", "printf 'MOPDF1T'"},
      {"chatterer", "printf 'not an answer'"},
  };
  for (const auto& [name, body] : helpers) {
    EXPECT_EQ(describe(read_pdf_with_timeout(hello_pdf(), patient, stand_in(dir, name, body))),
              "malformed")
        << name;
  }
  // An answer past the cap is cut off.
  EXPECT_EQ(describe(read_pdf_with_timeout(hello_pdf(), patient,
                                           stand_in(dir, "flood", "exec cat /dev/zero"))),
            "malformed");
}

TEST(PdfReaderProcess, TheHelperGetsTheBytesAndNothingElse) {
  mo::testing::TempDir dir;
  // A descriptor the test leaves open to children: the helper must not get it.
  int canary = ::open((dir / "canary").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(canary, 0);
  std::string out = dir.path().string();
  auto spy = stand_in(dir, "spy",
                      "cat > '" + out + "/stdin'\n"
                      "tr '\\0' '\\n' < /proc/$$/environ > '" + out + "/env'\n"
                      "for f in /proc/$$/fd/*; do readlink \"$f\"; done > '" + out + "/fds'\n"
                      "echo \"$@\" > '" + out + "/args'");
  std::string pdf = hello_pdf();
  EXPECT_EQ(describe(read_pdf_with_timeout(pdf, kLimits, spy)), "malformed");
  ::close(canary);
  EXPECT_EQ(mo::testing::read_file(dir / "stdin"), pdf);
  EXPECT_EQ(mo::testing::read_file(dir / "env"), "");
  std::string fds = mo::testing::read_file(dir / "fds");
  EXPECT_EQ(fds.find("canary"), std::string::npos) << fds;
  EXPECT_NE(fds.find("/memfd:mo-pdf"), std::string::npos) << fds;
  EXPECT_EQ(mo::testing::read_file(dir / "args"),
            fmt::format("--parent {} --timeout-ms 10000 --max-page-text-bytes 65536 "
                        "--max-decompressed-bytes 8388608 --max-pages 2 --address-space 1073741824\n",
                        ::getpid()));
}

TEST(PdfReaderProcess, ADeflateBombPastTheMemoryLimitIsMalformed) {
  // The catalog sits in an object stream that inflates to 256 MiB: QPDF
  // inflates object streams whole, with no cap of ours. Under a 128 MiB
  // limit the helper runs out of memory and ends without an answer.
  std::string bomb = mo::test::pdf_with_object_stream(
      {}, {{1, "<< /Type /Catalog /Pages 2 0 R >>"}, {2, "<< /Type /Pages /Kids [] /Count 0 >>"}},
      "/Root 1 0 R", size_t{256} << 20, /*deflate=*/true);
  ASSERT_LT(bomb.size(), 1u << 20);
  PdfReaderProgram limited = real_reader();
  limited.address_space_bytes = 128u << 20;
  EXPECT_EQ(describe(read_pdf_with_timeout(bomb, with_timeout(std::chrono::minutes(1)), limited)),
            "malformed");
  // Under the same limit an ordinary PDF reads as usual.
  EXPECT_EQ(describe(read_pdf_with_timeout(hello_pdf(), kLimits, limited)),
            "info: no xmp page 1:[Hello\n]");
}

TEST(PdfReaderProcess, OneOperationThatWouldSpellMoreThanTheHelperMayHoldKeepsTheTextBeforeIt) {
  // A code whose ToUnicode text is 4,000 characters, shown 100,000 times by
  // one Tj: 400 million characters from a page of a few kilobytes, far past
  // what a helper of 128 MiB may hold. The DOI printed before it stays, and
  // the page fills up to its cap.
  std::string target;
  for (int i = 0; i < 4'000; ++i) target += "0041";
  std::string codes;
  for (int i = 0; i < 100'000; ++i) codes += "0001";
  PdfBuilder b;
  int to_unicode = b.add_stream("1 begincodespacerange <0000> <FFFF> endcodespacerange\n"
                                "1 beginbfchar <0001> <" + target + "> endbfchar\n");
  b.add_page({"BT /F1 10 Tf (doi:10.1000/xyz) Tj ET BT /F2 10 Tf <" + codes + "> Tj ET"},
             "/Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
             "/F2 << /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode " +
                 std::to_string(to_unicode) + " 0 R >> >> >>");
  std::string bytes = b.write();
  ASSERT_LT(bytes.size(), 16'384u);
  PdfReaderProgram limited = real_reader();
  limited.address_space_bytes = 128u << 20;
  auto r = read_pdf_with_timeout(bytes, with_timeout(std::chrono::minutes(1)), limited);
  ASSERT_TRUE(r) << describe(r);
  ASSERT_EQ(r->pages.size(), 1u);
  EXPECT_EQ(r->pages[0].text, "doi:10.1000/xyz\n" + std::string(kLimits.max_page_text_bytes - 16, 'A'));
}

TEST(PdfReaderProcess, AHelperThatCannotStartIsIo) {
  mo::testing::TempDir dir;
  EXPECT_EQ(describe(read_pdf_with_timeout(hello_pdf(), kLimits, PdfReaderProgram{dir / "missing"})), "io");
  mo::testing::write_file(dir / "not-executable", "#!/bin/sh\n");
  EXPECT_EQ(describe(read_pdf_with_timeout(hello_pdf(), kLimits, PdfReaderProgram{dir / "not-executable"})),
            "io");
}

}  // namespace
