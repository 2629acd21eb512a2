// Peer is the verified client certificate of a TLS connection, read once
// after the handshake and shared, immutable, by every request the
// connection carries. Safe to read from any thread.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"

namespace quillfen::httpd {

struct Peer {
  std::string CommonName;
  std::string Serial;       // decimal, "-" when negative, "<nil>" when absent
  std::string Fingerprint;  // SHA-256 of the DER form, 64 lowercase hex digits
  std::string Issuer;       // the issuer's common name
  std::vector<std::string> SANs;  // DNS names, then URIs, then e-mail addresses

  // String is "CN (first 12 of fingerprint)", or the whole fingerprint when
  // the common name is empty.
  std::string String() const;
};
// PeerString is Peer::String for a peer that may be absent ("anonymous").
std::string PeerString(const Peer* p);
void tag_invoke(const json::value_from_tag&, json::value& v, const Peer& p);

}  // namespace quillfen::httpd
