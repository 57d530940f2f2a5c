/*
 * Decodes a DER certificate with OpenSSL and reduces it to a printable subject and a Unix expiry
 * time. Undecodable DER or an unusable expiry throws, while an unreadable subject only yields a
 * placeholder text. Failure paths empty OpenSSL's per-thread error queue, so that no stale entry
 * is blamed on a later call.
 */
#include "src/control_plane/certificate.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <optional>

#include "core/error/error.hpp"

namespace zarn::control_plane {

namespace {

struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

constexpr const char* kInvalidName = "<X509Error: Invalid X.509 name>";

std::optional<std::string> attribute_text(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
  std::string out;
  if (const int nid = OBJ_obj2nid(object); nid != NID_undef) {
    out = OBJ_nid2sn(nid);
  } else {
    // A type OpenSSL has no name for is shown as its dotted number.
    char oid[128];
    if (OBJ_obj2txt(oid, sizeof oid, object, 1) <= 0) return std::nullopt;
    out = oid;
  }
  // OpenSSL allocates this buffer, so it is freed below; the text is appended by length because it
  // may contain a NUL.
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (length < 0) return std::nullopt;
  out.append("=").append(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return out;
}

std::string subject_line(const X509_NAME* name) {
  std::string out;
  int previous_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    auto text = attribute_text(entry);
    // One unreadable attribute replaces the whole line, not just its own part.
    if (!text) {
      ERR_clear_error();
      return kInvalidName;
    }
    const int set = X509_NAME_ENTRY_set(entry);
    // Entries with the same set number belong to one relative name.
    if (i > 0) out += set == previous_set ? " + " : ", ";
    previous_set = set;
    out += *text;
  }
  return out;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 1970-01-01 becomes year 1969: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

CertificateMetadata parse_der_certificate_metadata(std::span<const unsigned char> der) {
  // d2i_X509 advances the pointer it is given, hence a separate variable.
  const unsigned char* p = der.data();
  std::unique_ptr<X509, X509Deleter> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    char reason[256] = "invalid DER";
    if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
    throw Error(std::string("failed to parse X.509 certificate: ") + reason);
  }
  std::tm tm{};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert.get()), &tm) != 1) {
    ERR_clear_error();
    throw Error("certificate expiry timestamp is out of range");
  }
  // tm_year counts from 1900 and tm_mon from 0. The fields are in UTC, so no time zone enters the
  // sum.
  const std::int64_t days = days_from_civil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                            static_cast<unsigned>(tm.tm_mday));
  const std::int64_t seconds = days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return {subject_line(X509_get_subject_name(cert.get())), UtcTime::from_unix(seconds)};
}

}  // namespace zarn::control_plane
