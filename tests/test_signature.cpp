// Package signatures on the Linux side: the detached Ed25519 signature that
// mkpackage writes and checks (and that openssl alone checks as well), and
// the container reader's rule for a signed Win32 package, whose trailer
// stands before the Authenticode certificate table and the zero bytes that
// align it, with the two header fields that signing rewrites left out of
// the runner's CRC. Also the numeric form of a release version that the
// builder writes into a Win32 runner's version resource.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "container.h"
#include "testkit.h"
#include "versioninfo.h"

namespace {

void put(const std::string &path, const std::string &data) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
}

TEST(DetachedSignature, SignedPackageVerifiesAndEveryChangeIsRefused) {
  TempDir dir;
  std::string mk = binDir() + "/mkpackage ", pkg = dir / "REFR0203.exe", log;
  put(dir / "DATA.BIN", patternBytes(20000, 3));
  ASSERT_EQ(runShell(mk + "build --any-members -o '" + pkg + "' --runner '" + binDir() + "/REFRxxxx.exe' '" + dir / "DATA.BIN" + "'",
                     &log), 0) << log;
  for (const char *k : {"key", "other"})
    ASSERT_EQ(runShell("cd '" + dir.path + "' && openssl genpkey -algorithm ed25519 -out " + k +
                       ".pem && openssl pkey -in " + k + ".pem -pubout -out " + k + ".pub", &log), 0) << log;
  ASSERT_EQ(runShell(mk + "sign '" + pkg + "' --key '" + dir / "key.pem" + "'", &log), 0) << log;
  EXPECT_EQ(readFile(pkg + ".sig").size(), 64u);

  EXPECT_EQ(runShell(mk + "verify --any-members '" + pkg + "' --pubkey '" + dir / "key.pub" + "'", &log), 0) << log;
  EXPECT_NE(log.find("good Ed25519 signature"), std::string::npos) << log;
  // The administrator needs nothing but openssl to check it.
  EXPECT_EQ(runShell("openssl pkeyutl -verify -pubin -inkey '" + dir / "key.pub" + "' -rawin -in '" + pkg +
                     "' -sigfile '" + pkg + ".sig'", &log), 0) << log;

  std::string good = readFile(pkg), sig = readFile(pkg + ".sig");
  struct Case {
    const char *what;
    std::string package, signature, pub;
  } cases[] = {
      {"a member byte changed", good.substr(0, good.size() - 600) + char(good[good.size() - 600] ^ 1) +
                                    good.substr(good.size() - 599), sig, "key.pub"},
      {"a signature byte changed", good, sig.substr(0, 10) + char(sig[10] ^ 0x80) + sig.substr(11), "key.pub"},
      {"another key", good, sig, "other.pub"},
      {"a cut signature", good, sig.substr(0, 63), "key.pub"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    put(dir / "CHECKED.exe", c.package);
    put(dir / "CHECKED.sig", c.signature);
    EXPECT_EQ(runShell(mk + "verify --any-members '" + dir / "CHECKED.exe" + "' --pubkey '" + dir / c.pub + "' --sig '" +
                       dir / "CHECKED.sig" + "'", &log), 1);
    EXPECT_NE(log.find("BAD signature"), std::string::npos) << log;
  }
}

// Keys that cannot make or check an Ed25519 signature are refused with a
// reason, and nothing is written.
TEST(DetachedSignature, UnusableKeysAndMissingFilesAreRefused) {
  TempDir dir;
  std::string mk = binDir() + "/mkpackage ", pkg = dir / "REFR0203.exe", log;
  put(dir / "DATA.BIN", "x");
  ASSERT_EQ(runShell(mk + "build --any-members -o '" + pkg + "' --runner '" + binDir() + "/REFRxxxx.exe' '" + dir / "DATA.BIN" + "'",
                     &log), 0) << log;
  ASSERT_EQ(runShell("cd '" + dir.path + "' && openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 -out rsa.pem 2>/dev/null " +
                     "&& openssl pkey -in rsa.pem -pubout -out rsa.pub && openssl genpkey -algorithm ed25519 -out ed.pem " +
                     "&& openssl pkey -in ed.pem -pubout -out ed.pub", &log), 0) << log;
  EXPECT_EQ(runShell(mk + "sign '" + pkg + "' --key '" + dir / "rsa.pem" + "'", &log), 1);
  EXPECT_NE(log.find("is no Ed25519 key"), std::string::npos) << log;
  EXPECT_NE(access((pkg + ".sig").c_str(), F_OK), 0);
  EXPECT_EQ(runShell(mk + "sign '" + pkg + "' --key '" + dir / "ed.pub" + "'", &log), 1);
  EXPECT_NE(log.find("is no private key"), std::string::npos) << log;
  EXPECT_NE(access((pkg + ".sig").c_str(), F_OK), 0);
  EXPECT_EQ(runShell(mk + "verify --any-members '" + pkg + "' --pubkey '" + dir / "ed.pub" + "'", &log), 1);
  EXPECT_NE(log.find("cannot read " + pkg + ".sig"), std::string::npos) << log;
  ASSERT_EQ(runShell(mk + "sign '" + pkg + "' --key '" + dir / "ed.pem" + "'", &log), 0) << log;
  EXPECT_EQ(runShell(mk + "verify --any-members '" + pkg + "' --pubkey '" + dir / "rsa.pub" + "'", &log), 1);
  EXPECT_NE(log.find("is no Ed25519 key"), std::string::npos) << log;
  // A damaged package is not signed at all.
  std::string bad = readFile(pkg);
  bad[bad.size() - 29] ^= 1;  // the member's one data byte
  put(dir / "BAD.exe", bad);
  EXPECT_EQ(runShell(mk + "sign '" + dir / "BAD.exe" + "' --key '" + dir / "ed.pem" + "'", &log), 1);
  EXPECT_NE(access((dir / "BAD.exe.sig").c_str(), F_OK), 0);
}

// A PE image's headers, just enough for the reader: MZ, the PE signature,
// a PE32+ optional header with 16 directories; the checksum set.
const size_t OPTIONAL = 0x40 + 24, CHECKSUM = OPTIONAL + 64, SECURITY = OPTIONAL + 112 + 4 * 8;
std::string peStub() {
  std::string s(1024, '\0');
  s[0] = 'M', s[1] = 'Z', s[0x3C] = 0x40;
  memcpy(&s[0x40], "PE\0\0", 4);
  s[0x40 + 20] = (char)240;  // size of the optional header
  s[OPTIONAL] = 0x0B, s[OPTIONAL + 1] = 0x02;
  s[OPTIONAL + 108] = 16;
  return s;
}

int readAt(void *context, uint64_t offset, void *buffer, size_t length) {
  const std::string *s = static_cast<const std::string *>(context);
  if (offset > s->size() || s->size() - offset < length) return 0;
  memcpy(buffer, s->data() + offset, length);
  return 1;
}

void put32(std::string *s, size_t at, uint32_t v) { memcpy(&(*s)[at], &v, 4); }

// Signing as it leaves a package: zero bytes to an 8-byte boundary, the
// certificate table, its place in the directory, a new checksum. For every
// length of that padding the trailer is found, the runner's CRC holds, and
// members read on from the image's end, through the runner's own reader.
TEST(SignedContainer, TrailerStandsBeforeTheCertificateTable) {
  TempDir dir;
  std::string stub = peStub(), data = patternBytes(1000, 7);
  for (size_t extra = 0; extra < 8; extra++) {
    SCOPED_TRACE("member of " + std::to_string(data.size() + extra) + " bytes");
    std::string member = data + std::string(extra, 'x');
    MemberHeader h;
    fillMemberHeader(&h, 'I', "DATA.BIN", (uint32_t)member.size(), crc32Of(member.data(), member.size()));
    PackageTrailer t;
    fillTrailer(&t, crc32Of(stub.data(), stub.size()), (uint32_t)stub.size(), 1);
    std::string unsignedPackage = stub + std::string(reinterpret_cast<char *>(&h), sizeof h) + member +
                                  std::string(reinterpret_cast<char *>(&t), sizeof t);
    std::string p = unsignedPackage + std::string((8 - unsignedPackage.size() % 8) % 8, '\0');
    put32(&p, SECURITY, (uint32_t)p.size());
    put32(&p, SECURITY + 4, 40);
    put32(&p, CHECKSUM, 0x1234567);
    p += std::string(40, '\x30');

    PackageTrailer found;
    PackageSeal seal;
    ASSERT_EQ(locateTrailer(p.size(), readAt, &p, &found, &seal), 1);
    EXPECT_EQ(seal.signedPackage, 1);
    EXPECT_EQ(seal.end, unsignedPackage.size());
    EXPECT_EQ(memcmp(&found, &t, sizeof t), 0);

    put(dir / "signed.exe", p);
    FILE *f = fopen((dir / "signed.exe").c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(readTrailer(f, &found, false), 1);
    EXPECT_EQ(checkStub(f, found, false), 1);
    MemberHeader read;
    EXPECT_EQ(readMemberHeader(f, &read), 1);
    EXPECT_TRUE(headerIsConsistent(read));
    fclose(f);

    // Another byte of the header counts in the CRC as ever.
    std::string changed = p;
    changed[OPTIONAL + 4] ^= 1;
    put(dir / "changed.exe", changed);
    f = fopen((dir / "changed.exe").c_str(), "rb");
    ASSERT_TRUE(f);
    EXPECT_EQ(readTrailer(f, &found, false), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(checkStub(f, found, false), 0);
    testing::internal::GetCapturedStdout();
    fclose(f);
  }
}

// A certificate table that does not end the file, or that reaches past it,
// leaves no place for the trailer: inconsistent. So do bytes other than
// zeros between the trailer and the table.
TEST(SignedContainer, MisplacedTablesAreInconsistent) {
  std::string stub = peStub();
  PackageTrailer t;
  fillTrailer(&t, crc32Of(stub.data(), stub.size()), (uint32_t)stub.size(), 1);
  std::string base = stub + std::string(reinterpret_cast<char *>(&t), sizeof t);  // 1052 bytes
  struct Case {
    const char *what;
    std::string between;
    uint32_t tableSize;
    std::string after;
  } cases[] = {
      {"bytes after the table", "\0\0\0\0", 16, "junk"},
      {"a table past the end", "\0\0\0\0", 64, ""},
      {"no zeros before the table", "abcd", 16, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = base + std::string(c.between.data(), 4);
    put32(&p, SECURITY, (uint32_t)p.size());
    put32(&p, SECURITY + 4, c.tableSize);
    p += std::string(16, '\x30') + c.after;
    PackageTrailer found;
    PackageSeal seal;
    EXPECT_EQ(locateTrailer(p.size(), readAt, &p, &found, &seal), -1);
  }
}

// Each dot-separated part a number up to 65535 or one letter (its place in
// the alphabet); anything else has no numeric form and the builder refuses.
TEST(VersionNumbers, ReleaseVersionsAndRefusals) {
  struct Case {
    const char *text;
    int ok;
    uint16_t n[4];
  } cases[] = {
      {"B.02.03", 1, {2, 2, 3, 0}}, {"z.1.2.65535", 1, {26, 1, 2, 65535}}, {"7", 1, {7, 0, 0, 0}},
      {"B.02.03a", 0, {}},          {"1.2.3.4.5", 0, {}},                   {"1..2", 0, {}},
      {"65536", 0, {}},             {"", 0, {}},                            {"B.", 0, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    uint16_t n[4];
    ASSERT_EQ(versionNumbersOf(c.text, n), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::vector<uint16_t>(n, n + 4), std::vector<uint16_t>(c.n, c.n + 4));
    }
  }
}

}  // namespace

namespace {

// mkpackage compare of a published package with its rebuild: the same
// runner, members and trailer are the same; each part that differs is
// named, whichever it is.
TEST(RebuildComparison, SameInputsAreTheSameAndEachChangedPartIsNamed) {
  TempDir dir;
  std::string mk = binDir() + "/mkpackage ", runner = binDir() + "/REFRxxxx.exe", log;
  const char *const names[] = {"ONE.BIN", "TWO.BIN", "THREE.BIN"};
  for (int i = 0; i < 3; i++) put(dir / names[i], patternBytes(3000 + 700 * i, i + 1));
  put(dir / "OTHER.BIN", patternBytes(3000, 9));
  auto build = [&](const std::string &out, const std::string &options, const std::string &members) {
    ASSERT_EQ(runShell("cd '" + dir.path + "' && " + mk + "build --any-members -o '" + out + "' --runner '" + runner +
                       "' " + options + " " + members, &log), 0) << log;
  };
  build(dir / "PUBLISHED.exe", "", "ONE.BIN TWO.BIN THREE.BIN");
  build(dir / "REBUILT.exe", "", "ONE.BIN TWO.BIN THREE.BIN");
  EXPECT_EQ(readFile(dir / "PUBLISHED.exe"), readFile(dir / "REBUILT.exe"));
  EXPECT_EQ(runShell(mk + "compare '" + dir / "PUBLISHED.exe" + "' '" + dir / "REBUILT.exe" + "'", &log), 0) << log;
  EXPECT_EQ(log.find("DIFFERS"), std::string::npos) << log;

  struct Case {
    const char *options, *members, *differs;
  } cases[] = {
      {"", "OTHER.BIN=ONE.BIN TWO.BIN THREE.BIN", "member 1 (ONE.BIN): DIFFERS"},
      {"", "ONE.BIN OTHER.BIN=TWO.BIN THREE.BIN", "member 2 (TWO.BIN): DIFFERS"},
      {"", "ONE.BIN TWO.BIN OTHER.BIN=THREE.BIN", "member 3 (THREE.BIN): DIFFERS"},
      {"", "TWO.BIN ONE.BIN THREE.BIN", "member 1 (ONE.BIN): DIFFERS"},
      {"", "ONE.BIN TWO.BIN", "member 3 (THREE.BIN): DIFFERS"},
      {"--required-mb 6", "ONE.BIN TWO.BIN THREE.BIN", "trailer: DIFFERS"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.options) + " " + c.members);
    build(dir / "REBUILT.exe", c.options, c.members);
    EXPECT_EQ(runShell(mk + "compare '" + dir / "PUBLISHED.exe" + "' '" + dir / "REBUILT.exe" + "'", &log), 1) << log;
    EXPECT_NE(log.find(c.differs), std::string::npos) << log;
  }
  // A changed byte of the runner's image.
  std::string changed = readFile(dir / "PUBLISHED.exe");
  changed[100] ^= 1;
  put(dir / "REBUILT.exe", changed);
  EXPECT_EQ(runShell(mk + "compare '" + dir / "PUBLISHED.exe" + "' '" + dir / "REBUILT.exe" + "'", &log), 1) << log;
}

// The options of Authenticode signing need --cert: without it they are
// refused (exit 2) before anything is written.
TEST(SigningOptions, AuthenticodeOptionsWithoutCertificateAreRefused) {
  TempDir dir;
  std::string mk = binDir() + "/mkpackage ", pkg = dir / "REFR0203.exe", log;
  put(dir / "DATA.BIN", "x");
  ASSERT_EQ(runShell(mk + "build --any-members -o '" + pkg + "' --runner '" + binDir() + "/REFRxxxx.exe' '" +
                     dir / "DATA.BIN" + "'", &log), 0) << log;
  ASSERT_EQ(runShell("openssl genpkey -algorithm ed25519 -out '" + dir / "key.pem" + "'", &log), 0) << log;
  std::string before = readFile(pkg);
  for (const char *extra : {"--timestamp http://127.0.0.1:9", "--no-member-signing UNZIP.EXE", "--no-member-signing"}) {
    SCOPED_TRACE(extra);
    EXPECT_EQ(runShell(mk + "sign '" + pkg + "' --key '" + dir / "key.pem" + "' " + extra, &log), 2) << log;
    EXPECT_EQ(readFile(pkg), before);
    EXPECT_NE(access((pkg + ".sig").c_str(), F_OK), 0);
  }
}

}  // namespace
