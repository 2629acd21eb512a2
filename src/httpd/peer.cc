/*
 * Turns a peer's fields into one line of text or a JSON object.
 */
#include "httpd/peer.h"

namespace quillfen::httpd {

std::string Peer::String() const {
  if (CommonName.empty()) return Fingerprint;
  // Starting at 0, substr cannot throw; a fingerprint under 12 characters appears whole.
  return CommonName + " (" + Fingerprint.substr(0, 12) + ")";
}

std::string PeerString(const Peer* p) { return p == nullptr ? "anonymous" : p->String(); }

void tag_invoke(const json::value_from_tag&, json::value& v, const Peer& p) {
  // Discards whatever v held before.
  json::object& o = v.emplace_object();
  Put(o, "commonName", p.CommonName);
  Put(o, "serial", p.Serial);
  Put(o, "fingerprint", p.Fingerprint);
  PutOmitEmpty(o, "issuer", p.Issuer);
  PutOmitEmpty(o, "sans", p.SANs);
}

}  // namespace quillfen::httpd
