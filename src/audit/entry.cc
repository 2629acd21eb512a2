/*
 * Builds audit entries, writes them as JSON lines, reads them back and hashes them into a chain.
 * Writing runs through the two tag_invoke overloads, which normalise texts and maps before
 * EncodeJSON sees them. The hash covers the bytes that come out, so member order, omission of
 * empty members and normalisation all belong to the stored format: changing one makes existing
 * lines stop matching their hashes. ComputeHash has to follow the last change to an entry's other
 * fields, and the final EncodeEntry has to follow ComputeHash.
 */
#include "audit/entry.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/utf8.h"

namespace quillfen::audit {
namespace {

// validText replaces each invalid UTF-8 byte with U+FFFD itself. The writer
// would otherwise escape such a byte as \ufffd, which reads back as the real
// character and is then written raw: the line would no longer verify.
std::string validText(std::string_view s) {
  // Nearly every text is ASCII, which needs no look at its runes.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto [rune, width] = DecodeUTF8(s);
    // Width 1 marks a byte that failed to decode; a genuine U+FFFD is three bytes wide and is
    // copied as it stands. The bytes 61 FF 62 become 61 EF BF BD 62, so the output can outgrow the
    // reserved size.
    if (rune == RuneError && width == 1) out += "\xEF\xBF\xBD";
    else out.append(s.substr(0, width));
    s.remove_prefix(width);
  }
  return out;
}

// canonical copies a value in the form it has after a write and a read:
// texts as valid UTF-8, negative zero as 0 (the reader takes "-0" for the
// integer 0), and, when `sortKeys`, object members in byte order (the last
// of equal names wins).
json::value canonical(const json::value& v, bool sortKeys) {
  switch (v.kind()) {
    case json::kind::string: return json::value(validText(v.get_string()));
    case json::kind::double_:
      // Negative zero compares equal to 0 and is replaced; NaN does not, so it passes through and
      // encoding fails on it.
      return v.get_double() == 0 ? json::value(0.0) : v;
    case json::kind::array: {
      json::array out;
      out.reserve(v.get_array().size());
      for (const json::value& e : v.get_array()) out.push_back(canonical(e, sortKeys));
      return out;
    }
    case json::kind::object: {
      json::object out;
      if (!sortKeys) {
        for (const auto& m : v.get_object())
          out.insert_or_assign(validText(m.key()), canonical(m.value(), sortKeys));
        return out;
      }
      // Names are sorted after validText, in the form they are written. Distinct names can meet
      // there: the single bytes FE and FF both become U+FFFD, and the later value is kept.
      JSONMap sorted;
      for (const auto& m : v.get_object())
        sorted.insert_or_assign(validText(m.key()), canonical(m.value(), sortKeys));
      for (auto& [k, val] : sorted) out.insert_or_assign(k, std::move(val));
      return out;
    }
    default: return v;
  }
}

// The map is already ordered, but by its raw keys, and objects nested in it are not. Key FF sorts
// after F0 9F 98 80, yet once replaced by EF BF BD it belongs before it, hence the second sort in
// canonical.
json::object sortedObject(const JSONMap& m) {
  json::object o;
  for (const auto& [k, v] : m) o.insert_or_assign(k, v);
  return canonical(o, true).get_object();
}

quillfen::Result<void> decodeMap(std::string_view raw, std::string_view name, JSONMap& out) {
  auto v = ParseJSON(raw);
  if (!v) return Fail(v.error());
  // A null counts as an absent map and leaves `out` untouched.
  if (v->is_null()) return {};
  if (!v->is_object())
    return Fail("json: cannot decode " + std::string(KindName(*v)) + " into map field \"" +
                std::string(name) + "\"");
  for (const auto& m : v->get_object()) out.insert_or_assign(std::string(m.key()), m.value());
  return {};
}

}  // namespace

Entry New(std::string_view action, std::string_view kind, std::string_view id,
          std::string_view result) {
  Entry e;
  // One clock reading serves both times and the id, so they agree in a fresh entry.
  e.TS = types::NowEpochMs();
  e.Recorded = e.TS;
  e.ID = types::NewULIDLikeAt(e.TS);
  e.Action = std::string(action);
  e.Target = resource::Ref{std::string(kind), std::string(id)};
  e.Result = std::string(result);
  return e;
}

quillfen::Result<void> Entry::ComputeHash(std::string_view prev) {
  PrevEntryHash = std::string(prev);
  // An empty EntryHash is omitted from the line, which keeps the hash from covering itself. If
  // encoding then fails, the field stays empty.
  EntryHash.clear();
  auto line = EncodeEntry(*this);
  if (!line) return Fail(line.error());
  // The previous hash counts twice, as this prefix and as the line's prevEntryHash member. For the
  // first entry both are empty, and the digest is of the line alone.
  EntryHash = HexLower(Sha256(PrevEntryHash + *line));
  return {};
}

void tag_invoke(json::value_from_tag, json::value& v, const Actor& a) {
  json::object o;
  PutOmitEmpty(o, "userId", validText(a.UserID));
  PutOmitEmpty(o, "apiKeyId", validText(a.APIKeyID));
  PutOmitEmpty(o, "serviceName", validText(a.ServiceName));
  PutOmitEmpty(o, "sourceIp", validText(a.SourceIP));
  PutOmitEmpty(o, "userAgent", validText(a.UserAgent));
  v = std::move(o);
}

void tag_invoke(json::value_from_tag, json::value& v, const Entry& e) {
  json::object o;
  Put(o, "id", validText(e.ID));
  Put(o, "tsEpochMs", e.TS);
  Put(o, "recordedEpochMs", e.Recorded);
  Put(o, "actor", e.Actor);
  Put(o, "action", validText(e.Action));
  // The target is converted by its own type, so its texts are normalised afterwards; passing false
  // keeps its members in the order that conversion gave them.
  o.insert_or_assign("target", canonical(json::value_from(e.Target), false));
  Put(o, "result", validText(e.Result));
  if (!e.Before.empty()) o.insert_or_assign("before", sortedObject(e.Before));
  if (!e.After.empty()) o.insert_or_assign("after", sortedObject(e.After));
  PutOmitEmpty(o, "prevEntryHash", validText(e.PrevEntryHash));
  PutOmitEmpty(o, "entryHash", validText(e.EntryHash));
  PutOmitEmpty(o, "signatureKey", validText(e.SignatureKey));
  PutOmitEmpty(o, "retentionUntil", e.RetentionUntil);
  Put(o, "legalHold", e.LegalHold);
  PutOmitEmpty(o, "why", validText(e.Why));
  PutOmitEmpty(o, "where", validText(e.Where));
  v = std::move(o);
}

quillfen::Result<std::string> EncodeEntry(const Entry& e) { return EncodeJSON(json::value_from(e)); }

quillfen::Result<Entry> ParseEntry(std::string_view line) {
  Entry e;
  auto actor = [&](std::string_view raw) {
    return DecodeObject(raw, {{"userId", &e.Actor.UserID},
                              {"apiKeyId", &e.Actor.APIKeyID},
                              {"serviceName", &e.Actor.ServiceName},
                              {"sourceIp", &e.Actor.SourceIP},
                              {"userAgent", &e.Actor.UserAgent}});
  };
  auto target = [&](std::string_view raw) {
    return DecodeObject(raw, {{"kind", &e.Target.Kind}, {"id", &e.Target.ID}});
  };
  auto before = [&](std::string_view raw) { return decodeMap(raw, "before", e.Before); };
  auto after = [&](std::string_view raw) { return decodeMap(raw, "after", e.After); };
  // Each name has to match one written by tag_invoke above. A member written but not bound here
  // would be lost on reading, and lastHash would then compute a different hash for an intact line.
  auto r = DecodeObject(
      line, {{"id", &e.ID},
             {"tsEpochMs", &e.TS},
             {"recordedEpochMs", &e.Recorded},
             {"actor", DecodeFunc(actor)},
             {"action", &e.Action},
             {"target", DecodeFunc(target)},
             {"result", &e.Result},
             {"before", DecodeFunc(before)},
             {"after", DecodeFunc(after)},
             {"prevEntryHash", &e.PrevEntryHash},
             {"entryHash", &e.EntryHash},
             {"signatureKey", &e.SignatureKey},
             {"retentionUntil", &e.RetentionUntil},
             {"legalHold", &e.LegalHold},
             {"why", &e.Why},
             {"where", &e.Where}});
  if (!r) return Fail(r.error());
  return e;
}

}  // namespace quillfen::audit
