// Signing of update packages for the package builder: Authenticode through
// osslsigncode for Win32 packages (the certificate table that Windows
// checks), and a detached Ed25519 signature file beside any package through
// OpenSSL's libcrypto (what an administrator checks before running a Linux
// package). No cryptography of our own: both rest on OpenSSL.
#pragma once

#include <string>

// Authenticode: signs `package` into `out` with a PEM certificate (chain)
// and its key; with a `timestampUrl`, the signature gets an RFC 3161
// timestamp from that authority (it then stays valid after the signer's
// certificate expires). 1 done; 0 with *error set.
int authenticodeSign(const std::string &package, const std::string &cert, const std::string &key,
                     const std::string &timestampUrl, const std::string &out, std::string *error);
// Prints what the package's Authenticode signature says: signer, whether
// the package's bytes still match it, whether its chain reaches a
// certificate of `caFile` (when given), its timestamp and whether the
// timestamp's authority reaches `tsaCaFile` (when given; else the system's
// certificates). 1 when the bytes match (and, with a CA file, the chain is
// verified; with a timestamp CA file, a timestamp is there and verified);
// 0 otherwise.
int authenticodeReport(const std::string &package, const std::string &caFile, const std::string &tsaCaFile);

// An Authenticode-signed file as osslsigncode verify reads it: 1 when it
// carries a signature (*bytesMatch: its bytes still match it; *signer: the
// signer's subject); 0 when it carries none or cannot be read; -1 when
// osslsigncode could not be started.
int authenticodeFacts(const std::string &file, bool *bytesMatch, std::string *signer);

// Ed25519: the 64-byte signature of `data` with a PEM private key. 1 done;
// 0 with *error set (no such key, not an Ed25519 key).
int detachedSign(const std::string &keyPath, const std::string &data, std::string *signature, std::string *error);
// 1 the signature is good for `data` under the PEM public key; 0 bad; -1
// the key cannot be used (*error set). *fingerprint: SHA-256 of the
// public key's DER form, in hex.
int detachedVerify(const std::string &pubPath, const std::string &data, const std::string &signature,
                   std::string *fingerprint, std::string *error);
