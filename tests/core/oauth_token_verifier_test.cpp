// Keys and the python-signed tokens come from tests/core/data/make_core_vectors.py; the other
// tokens are signed here with OpenSSL directly.

#include "velqo/core/oauth_token_verifier.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/encoding.hpp"

namespace velqo {
namespace {

using Case = OAuthTokenVerifierError::Case;

constexpr const char* kES256PrivatePem = R"PEM(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAEjRWeJCrze+hRANCAASfrYSurgi7738BABTYLO9qCd4rDPhx
tc4MTx0TpZpZNAfLRXafEHDiwkcP5bG/5jEzwLDNxk6kvzeRqOwqB/1P
-----END PRIVATE KEY-----
)PEM";
constexpr const char* kES256PublicPem = R"PEM(-----BEGIN PUBLIC KEY-----
MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEn62Erq4Iu+9/AQAU2CzvagneKwz4
cbXODE8dE6WaWTQHy0V2nxBw4sJHD+Wxv+YxM8CwzcZOpL83kajsKgf9Tw==
-----END PUBLIC KEY-----
)PEM";
constexpr std::string_view kES256PythonToken =
    "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9."
    "eyJhdWQiOiJjbGllbnQtMTIzIiwic3ViIjoidXNlci0xIiwiaXNzIjoiaHR0cHM6Ly9pc3N1ZXIuZXhhbXBsZSJ9."
    "1DakecSSIBWhjpq8XWONpaM1MI65j0TtcEd5RDSP_-zC-L_L7aEMNe9qcnwecepJbZRwgusmUuV2pzaMoJzEAQ";
constexpr const char* kES384PrivatePem = R"PEM(-----BEGIN PRIVATE KEY-----
MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDAAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIjRWeJCrze+hZANiAASlRcW3+XvX
qulAsTbNW5AW/tw5dEba1HiQkm5h4xdc5ReLvIppTgRhfxE/2dSJGU7oMMIyGR8G
+AvBLQbMZtb9DsQj5NrJRUpSOB/gRfNQUDVoJYrptqsHN8hp+lv8UJo=
-----END PRIVATE KEY-----
)PEM";
constexpr const char* kES384PublicPem = R"PEM(-----BEGIN PUBLIC KEY-----
MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAEpUXFt/l716rpQLE2zVuQFv7cOXRG2tR4
kJJuYeMXXOUXi7yKaU4EYX8RP9nUiRlO6DDCMhkfBvgLwS0GzGbW/Q7EI+TayUVK
Ujgf4EXzUFA1aCWK6barBzfIafpb/FCa
-----END PUBLIC KEY-----
)PEM";
constexpr std::string_view kES384PythonToken =
    "eyJhbGciOiJFUzM4NCIsInR5cCI6IkpXVCJ9."
    "eyJhdWQiOiJjbGllbnQtMTIzIiwic3ViIjoidXNlci0xIiwiaXNzIjoiaHR0cHM6Ly9pc3N1ZXIuZXhhbXBsZSJ9."
    "dt8wwCzO2KBQUSyp2iYfpONdb1puDB7HAVvVS5sZbZOINtPWX5TshhcxBWU71hqXI1h8FwYKBGbqoRF3ZjYyH_"
    "wyG3dLgNgiDHjOVJWVBWwdshjtGveA6vZbvsLeTeth";
constexpr const char* kES512PrivatePem = R"PEM(-----BEGIN PRIVATE KEY-----
MIHuAgEAMBAGByqGSM49AgEGBSuBBAAjBIHWMIHTAgEBBEIAAAAAAAAAAAAAAAAA
AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMjRW
eJCrze+hgYkDgYYABAAG/xVaMNrRtOjhoU+vgc9d1CasSurVuyTHuUg8AFNZ2ABM
ftCj73m2e1nLKB+AfCvXi06kGHivggAxZfcFmkFbiAGcZyBVpADc/eMAeeQ3fPbe
iMeokRnWBuEP14p8yMlEBwq6a4aGLWvI5T6xibAFXXjYG4JO+bthDDylLJs+yPGy
YA==
-----END PRIVATE KEY-----
)PEM";
constexpr const char* kES512PublicPem = R"PEM(-----BEGIN PUBLIC KEY-----
MIGbMBAGByqGSM49AgEGBSuBBAAjA4GGAAQABv8VWjDa0bTo4aFPr4HPXdQmrErq
1bskx7lIPABTWdgATH7Qo+95tntZyygfgHwr14tOpBh4r4IAMWX3BZpBW4gBnGcg
VaQA3P3jAHnkN3z23ojHqJEZ1gbhD9eKfMjJRAcKumuGhi1ryOU+sYmwBV142BuC
Tvm7YQw8pSybPsjxsmA=
-----END PUBLIC KEY-----
)PEM";
constexpr std::string_view kES512PythonToken =
    "eyJhbGciOiJFUzUxMiIsInR5cCI6IkpXVCJ9."
    "eyJhdWQiOiJjbGllbnQtMTIzIiwic3ViIjoidXNlci0xIiwiaXNzIjoiaHR0cHM6Ly9pc3N1ZXIuZXhhbXBsZSJ9."
    "AJU6FTp9DeCLGGnz4q9_5eNPhBKWhNgTuaDPZ6c_mnYm4MGlAW9OmQGF5Wrgy2ULKv26-"
    "erXYxqFejYjk94Wq9CdAByPuELpPsLQ7OpUzcDUf5behKI7soGkUOINfQgPm4VtiAp6AjB1ojzSr9Ay_"
    "IPOeRRykTThMQlYQAV8sGxSr1cy";

struct Alg {
  const char* name;
  const char* privatePem;
  const char* publicPem;
  const EVP_MD* (*digest)();
  int size;
};
const Alg kES256{"ES256", kES256PrivatePem, kES256PublicPem, EVP_sha256, 32};
const Alg kES384{"ES384", kES384PrivatePem, kES384PublicPem, EVP_sha384, 48};
const Alg kES512{"ES512", kES512PrivatePem, kES512PublicPem, EVP_sha512, 66};

std::string segment(std::string_view json) {
  return platform::base64UrlEncode(bytesOf(json));
}

// r||s signature of the signing input with the algorithm's private key.
Bytes rawSignature(const Alg& alg, std::string_view input) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(alg.privatePem, -1), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, alg.digest(), nullptr, key.get()), 1);
  std::size_t derLen = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &derLen, data, input.size()), 1);
  Bytes der(derLen);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &derLen, data, input.size()), 1);
  const unsigned char* p = der.data();
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(derLen)), ECDSA_SIG_free);
  Bytes raw(2 * static_cast<std::size_t>(alg.size));
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), alg.size);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + alg.size, alg.size);
  return raw;
}

std::string signToken(const Alg& alg, std::string_view header, std::string_view payload) {
  const std::string input = segment(header) + "." + segment(payload);
  return input + "." + platform::base64UrlEncode(rawSignature(alg, input));
}

std::string es256(std::string_view payload) {
  return signToken(kES256, R"({"alg":"ES256"})", payload);
}

OAuthTokenVerifier verifierFor(const Alg& alg) {
  return OAuthTokenVerifier{alg.publicPem, "client-123"};
}

std::optional<Case> outcome(const OAuthTokenVerifier& verifier, const std::string& token) {
  try {
    verifier.verify(token);
    return std::nullopt;
  } catch (const OAuthTokenVerifierError& error) {
    return error.errorCase();
  }
}

TEST(OAuthTokenVerifierTest, AcceptsTokensOfEachCurve) {
  EXPECT_NO_THROW(verifierFor(kES256).verify(kES256PythonToken));
  EXPECT_NO_THROW(verifierFor(kES384).verify(kES384PythonToken));
  EXPECT_NO_THROW(verifierFor(kES512).verify(kES512PythonToken));
  for (const Alg* alg : {&kES256, &kES384, &kES512}) {
    const std::string header = std::string(R"({"typ":"JWT","alg":")") + alg->name + "\"}";
    EXPECT_NO_THROW(
        verifierFor(*alg).verify(signToken(*alg, header, R"({"aud":["a","client-123"],"exp":1})")))
        << alg->name;
  }
}

TEST(OAuthTokenVerifierTest, RejectsEachFaultWithItsCase) {
  const std::string good = es256(R"({"aud":"client-123"})");
  const std::string goodRest = good.substr(good.find('.'));
  const std::string goodSignature = good.substr(good.rfind('.'));
  std::string flipped = good;
  flipped[good.find('.') + 3] = flipped[good.find('.') + 3] == 'A' ? 'B' : 'A';
  Bytes signatureBytes = platform::base64UrlDecode(goodSignature.substr(1)).value();
  signatureBytes.pop_back();
  const std::string shortSignature =
      good.substr(0, good.rfind('.') + 1) + platform::base64UrlEncode(signatureBytes);
  struct Row {
    const char* name;
    std::string token;
    const Alg* key;
    Case expected;
  };
  const Row rows[] = {
      {"no dots", "abc", &kES256, Case::malformedToken},
      {"two parts", good.substr(0, good.rfind('.')), &kES256, Case::malformedToken},
      {"four parts", good + ".x", &kES256, Case::malformedToken},
      {"longer than the cap", good + std::string(OAuthTokenVerifier::maxTokenLength, 'A'), &kES256,
       Case::malformedToken},
      {"header not base64url", "e30$" + goodRest, &kES256, Case::decodingFailed},
      {"header not JSON", segment("alg=ES256") + goodRest, &kES256, Case::decodingFailed},
      {"header a JSON array", segment(R"(["ES256"])") + goodRest, &kES256, Case::decodingFailed},
      {"empty header", goodRest, &kES256, Case::decodingFailed},
      {"alg missing", segment(R"({"typ":"JWT"})") + goodRest, &kES256, Case::unsupportedAlgorithm},
      {"alg none", segment(R"({"alg":"none"})") + goodRest, &kES256, Case::unsupportedAlgorithm},
      {"alg HS256", segment(R"({"alg":"HS256"})") + goodRest, &kES256, Case::unsupportedAlgorithm},
      {"alg RS256", segment(R"({"alg":"RS256"})") + goodRest, &kES256, Case::unsupportedAlgorithm},
      {"alg lower-case", segment(R"({"alg":"es256"})") + goodRest, &kES256, Case::unsupportedAlgorithm},
      {"alg not a string", segment(R"({"alg":256})") + goodRest, &kES256, Case::unsupportedAlgorithm},
      {"payload altered", flipped, &kES256, Case::invalidSignature},
      {"signature one byte short", shortSignature, &kES256, Case::invalidSignature},
      {"empty signature", good.substr(0, good.rfind('.') + 1), &kES256, Case::invalidSignature},
      {"signature not base64url", good.substr(0, good.rfind('.') + 1) + "a*b", &kES256, Case::decodingFailed},
      {"other key of the same curve", signToken(kES256, R"({"alg":"ES256"})", R"({"aud":"client-123"})"),
       &kES384, Case::invalidSignature},
      {"ES384 token claiming ES256",
       segment(R"({"alg":"ES256"})") + std::string(kES384PythonToken.substr(kES384PythonToken.find('.'))),
       &kES384, Case::invalidSignature},
      {"audience differs", es256(R"({"aud":"client-1234"})"), &kES256, Case::invalidAudience},
      {"audience missing", es256(R"({"sub":"x"})"), &kES256, Case::invalidAudience},
      {"audience array without it", es256(R"({"aud":["a",["client-123"]]})"), &kES256, Case::invalidAudience},
      {"audience a number", es256(R"({"aud":123})"), &kES256, Case::invalidAudience},
      {"payload not JSON", es256("client-123"), &kES256, Case::decodingFailed},
      {"payload a JSON string", es256(R"("client-123")"), &kES256, Case::decodingFailed},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(outcome(verifierFor(*row.key), row.token), row.expected) << row.name;
  }
}

TEST(OAuthTokenVerifierTest, AnUnusableKeyFailsAsInvalidSignature) {
  const std::string token = es256(R"({"aud":"client-123"})");
  for (const char* pem : {"", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "not a key"}) {
    EXPECT_EQ(outcome(OAuthTokenVerifier{pem, "client-123"}, token), Case::invalidSignature) << pem;
  }
}

TEST(OAuthTokenVerifierTest, ErrorsCarryDomainAndPosition) {
  const auto error = OAuthTokenVerifierError::invalidAudience();
  EXPECT_EQ(error.domain(), "OAuthTokenVerifierError");
  EXPECT_EQ(error.code(), 3);
  EXPECT_EQ(OAuthTokenVerifierError::decodingFailed().code(), 4);
}

}  // namespace
}  // namespace velqo
