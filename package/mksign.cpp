// Package signatures for the builder (see mksign.h): osslsigncode runs as
// a program for Authenticode; Ed25519 goes through libcrypto's one-shot
// EVP calls.
#include "mksign.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

// Runs a program with its arguments (no shell), its output and errors
// collected. Its exit status, or -1 when it could not be started.
static int runTool(const std::vector<std::string> &argv, std::string *output) {
  // One pipe carries both the child's standard output and its errors, so the caller gets them
  // mixed in the order the tool wrote them.
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(pipeFds[0]);
    close(pipeFds[1]);
    return -1;
  }
  if (pid == 0) {
    // Descriptors 1 and 2 now point at the pipe's write end; the original descriptors are then
    // closed, so only the duplicates keep the pipe open in the child.
    dup2(pipeFds[1], 1);
    dup2(pipeFds[1], 2);
    close(pipeFds[0]);
    close(pipeFds[1]);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    // execvp searches PATH for args[0]; when it fails, the child leaves through _exit with 127,
    // which skips the stdio buffers and exit handlers it copied from the parent.
    execvp(args[0], args.data());
    _exit(127);
  }
  // The parent must close its own write end before reading, or read would never see end of file
  // and the loop below would wait forever.
  close(pipeFds[1]);
  char buf[4096];
  ssize_t n;
  output->clear();
  while ((n = read(pipeFds[0], buf, sizeof buf)) > 0) output->append(buf, (size_t)n);
  close(pipeFds[0]);
  int status;
  // A waitpid failure or a child ended by a signal counts as not started: -1.
  if (waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) return -1;
  // A status of 127 with no output is taken as a failed execvp, because the child then wrote
  // nothing; a tool that prints something and exits 127 keeps that status.
  return WEXITSTATUS(status) == 127 && output->empty() ? -1 : WEXITSTATUS(status);
}

// Signs `package` with a SHA-256 digest and a fixed description, and writes the result to `out`;
// the input file is only read. Returns 1 on success, else 0 with *error set.
int authenticodeSign(const std::string &package, const std::string &cert, const std::string &key,
                     const std::string &timestampUrl, const std::string &out, std::string *error) {
  std::string output;
  std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", cert, "-key", key, "-h", "sha256", "-n",
                                   "e-FenoCraft Update Utility", "-in", package, "-out", out};
  // The -ts pair is added only for a non-empty URL, so an empty one gives a signature without an
  // RFC 3161 timestamp.
  if (!timestampUrl.empty()) argv.insert(argv.end(), {"-ts", timestampUrl});
  int status = runTool(argv, &output);
  if (status == 0) return 1;
  *error = status < 0 ? "osslsigncode could not be started (is it installed?)" : "osslsigncode: " + output;
  return 0;
}

// The text after "NAME :" on the first line that holds NAME and then the
// colon, trimmed.
static std::string field(const std::string &text, const char *name) {
  // Lines are split on '\n', and the last one may lack it. For example, with NAME "Subject", the
  // line "  Subject : CN=x\r" gives "CN=x": the leading blanks are skipped, a colon is required
  // after the name, and spaces and a trailing \r are trimmed.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, strlen(name), name) != 0) continue;
    // NAME itself, not a longer name that begins with it.
    size_t colon = line.find_first_not_of(" \t", start + strlen(name));
    if (colon == std::string::npos || line[colon] != ':') continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    return value;
  }
  // Empty both when no line matches and when the value after the colon is blank; every caller
  // treats the two cases alike.
  return "";
}

// The signature's RFC 3161 timestamp as osslsigncode verify reported it:
// when it was made and whether its authority's chain reached `tsaCaFile`
// (or the system's certificates). 1 when it holds as asked: always without
// a timestamp CA file, else only a timestamp that is there and verified.
static int timestampReport(const std::string &out, const std::string &tsaCaFile) {
  std::string when = field(out, "Timestamp time");
  std::string where = tsaCaFile.empty() ? "the system's certificates" : tsaCaFile;
  if (when.empty()) {
    printf("signature: no timestamp: it is valid only while the signer's certificate is%s\n",
           tsaCaFile.empty() ? "" : " (a timestamp was asked for)");
    return tsaCaFile.empty();
  }
  // Only the exact text "ok" counts as a verified timestamp chain; any other value, or none, fails
  // it.
  bool chainOk = field(out, "Timestamp Server Signature verification") == "ok";
  printf("signature: timestamped %s (RFC 3161); the timestamp's authority %s %s\n", when.c_str(),
         chainOk ? "reaches" : "does NOT reach", where.c_str());
  return chainOk || tsaCaFile.empty();
}

// Whether osslsigncode verify's output holds a signed digest (0 when not),
// and whether the file's bytes still give it (*bytesMatch).
static int digestsMatch(const std::string &out, bool *bytesMatch) {
  // Both digests must be reported before they are compared; they are compared as the text
  // osslsigncode printed.
  std::string current = field(out, "Current message digest"), calculated = field(out, "Calculated message digest");
  if (current.empty() || calculated.empty()) return 0;
  *bytesMatch = current == calculated;
  return 1;
}

int authenticodeFacts(const std::string &file, bool *bytesMatch, std::string *signer) {
  std::string out;
  // -1 only when osslsigncode could not run; its exit status is otherwise unused, and the result
  // is read from its output. *signer may come back empty.
  if (runTool({"osslsigncode", "verify", "-in", file}, &out) < 0) return -1;
  if (!digestsMatch(out, bytesMatch)) return 0;
  *signer = field(out, "Subject");
  return 1;
}

int authenticodeReport(const std::string &package, const std::string &caFile, const std::string &tsaCaFile) {
  // The CA options are added only when given; without -CAfile the chain is neither checked nor
  // reported.
  std::vector<std::string> argv = {"osslsigncode", "verify", "-in", package};
  if (!caFile.empty()) argv.insert(argv.end(), {"-CAfile", caFile});
  if (!tsaCaFile.empty()) argv.insert(argv.end(), {"-TSA-CAfile", tsaCaFile});
  std::string out;
  // As in authenticodeFacts, only a failed start is taken from the status; everything else is read
  // from the printed lines.
  if (runTool(argv, &out) < 0) {
    printf("signature: cannot be checked: osslsigncode could not be started (is it installed?)\n");
    return 0;
  }
  bool bytesMatch = false;
  if (!digestsMatch(out, &bytesMatch)) {
    printf("signature: unreadable: osslsigncode finds no signed digest in it\n");
    return 0;
  }
  // The signer's own line: a timestamp's line ends in the same words.
  bool chainOk = field(out, "Signature verification") == "ok";
  std::string signer = field(out, "Subject");
  printf("signature: Authenticode (%s)%s%s\n", field(out, "Message digest algorithm").c_str(),
         signer.empty() ? "" : ", signed by ", signer.c_str());
  printf("signature: %s\n", bytesMatch ? "the package's bytes match it"
                                       : "the package's bytes DO NOT match it: the package was changed after signing");
  if (!bytesMatch) {
    // osslsigncode looks no further than the digest then.
  } else if (!caFile.empty()) {
    std::string why = field(out, "Error");
    printf("signature: the signer's chain %s %s%s%s\n", chainOk ? "reaches" : "does NOT reach", caFile.c_str(),
           chainOk || why.empty() ? "" : ": ", chainOk ? "" : why.c_str());
  } else {
    printf("signature: whether Windows trusts the signer is decided on the machine that runs the package\n");
  }
  // With mismatched bytes no timestamp line is printed, and timestampOk stays 0.
  int timestampOk = bytesMatch ? timestampReport(out, tsaCaFile) : 0;
  // For example, when the bytes match and neither CA file is given, a signature without a
  // timestamp still gives 1: timestampReport returns 1 when no timestamp CA file is set.
  return bytesMatch && (caFile.empty() || chainOk) && timestampOk;
}

static std::string openSslError(const char *what) {
  return std::string(what) + " (OpenSSL could not read it as PEM)";
}

int detachedSign(const std::string &keyPath, const std::string &data, std::string *signature, std::string *error) {
  FILE *f = fopen(keyPath.c_str(), "r");
  if (!f) {
    *error = "cannot read the key " + keyPath + ": " + strerror(errno);
    return 0;
  }
  // Any PEM private key is read here; the type check below turns away every key that is not
  // Ed25519.
  EVP_PKEY *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!key) {
    *error = openSslError(("the key " + keyPath + " is no private key").c_str());
    return 0;
  }
  int ok = 0;
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    *error = "the key " + keyPath + " is no Ed25519 key (make one with: openssl genpkey -algorithm ed25519)";
  } else {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes; EVP_DigestSign sets `length` to the number of bytes it
    // wrote.
    unsigned char sig[64];
    size_t length = sizeof sig;
    // Ed25519 takes no separate digest: the digest argument to init is null, and the whole data
    // goes through one EVP_DigestSign call, with no update calls.
    ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
         EVP_DigestSign(ctx, sig, &length, reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
    // EVP_MD_CTX_free accepts null, so this also runs when the allocation failed.
    EVP_MD_CTX_free(ctx);
    if (ok) signature->assign(reinterpret_cast<char *>(sig), length);
    else *error = "OpenSSL could not sign with " + keyPath;
  }
  EVP_PKEY_free(key);
  return ok;
}

// Returns -1 for a key that cannot be read or is not Ed25519 (with *error set), 0 for a signature
// that fails, and 1 for a good one.
int detachedVerify(const std::string &pubPath, const std::string &data, const std::string &signature,
                   std::string *fingerprint, std::string *error) {
  FILE *f = fopen(pubPath.c_str(), "r");
  if (!f) {
    *error = "cannot read the public key " + pubPath + ": " + strerror(errno);
    return -1;
  }
  EVP_PKEY *key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  fclose(f);
  if (!key) {
    *error = openSslError(("the public key " + pubPath + " is no public key").c_str());
    return -1;
  }
  int result = -1;
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    *error = "the public key " + pubPath + " is no Ed25519 key";
  } else {
    unsigned char *der = nullptr;
    // Called with a pointer to null, i2d_PUBKEY allocates the DER buffer itself; OPENSSL_free
    // releases it below.
    int derLength = i2d_PUBKEY(key, &der);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    fingerprint->clear();
    // The fingerprint is the SHA-256 of the DER public key, written as lowercase hex (64
    // characters); it stays empty if encoding or hashing fails, and verification goes on
    // regardless.
    if (derLength > 0 && EVP_Digest(der, (size_t)derLength, digest, &digestLength, EVP_sha256(), nullptr) == 1)
      for (unsigned i = 0; i < digestLength; i++) {
        char hex[3];
        snprintf(hex, sizeof hex, "%02x", digest[i]);
        *fingerprint += hex;
      }
    OPENSSL_free(der);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Any result from init or verify other than 1, or a failed allocation, gives 0, so callers
    // report it as a bad signature rather than an error.
    result = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
                     EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                                      reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1
                 ? 1
                 : 0;
    EVP_MD_CTX_free(ctx);
  }
  EVP_PKEY_free(key);
  return result;
}
