#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "account/providers/binance_provider.h"
#include "account/providers/binance_signing.h"
#include "core/json.h"

namespace quintavo::providers {
namespace {

using binance::Ed25519Seed;

std::string from_hex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

Ed25519Seed seed_of(std::string_view hex) {
    const auto bytes = from_hex(hex);
    Ed25519Seed seed{};
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

std::string to_base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string from_base64(const std::string& text) {
    std::string out(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n) - std::count(text.begin(), text.end(), '='));
    return out;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Key raw_public_key(std::string_view bytes) {
    return {EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                                        bytes.size()),
            &EVP_PKEY_free};
}

// The public key OpenSSL reads from a PEM private key.
Key pem_key(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    return {PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free};
}

// OpenSSL's verdict on a base64 signature of `message`.
bool openssl_verifies(EVP_PKEY* key, const std::string& signature_base64, std::string_view message) {
    const auto signature = from_base64(signature_base64);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// RFC 8410's example Ed25519 key, as PrivateKeyInfo (version 1) and as
// OneAsymmetricKey with attributes and the public key (version 2).
constexpr std::string_view kRfc8410V1 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kRfc8410V2 =
    "-----BEGIN PRIVATE KEY-----\n"
    "MHICAQEwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC\n"
    "oB8wHQYKKoZIhvcNAQkJFDEPDA1DdXJkbGUgQ2hhaXJzgSEAGb9ECWmEzf6FQbrB\n"
    "Z9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PRIVATE KEY-----\n";
constexpr std::string_view kRfc8410Seed = "d4ee72dbf913584ad5b6d8f1f769f8ad3afe7c28cbf1d4fbe097a88f44755842";
constexpr std::string_view kRfc8410Public = "19bf44096984cdfe8541bac167dc3b96c85086aa30b6b6cb0c5c38ad703166e1";

TEST(BinanceSigning, Rfc8032VectorsGiveTheirSignaturesAndOpenSslVerifiesThem) {
    struct Vector {
        std::string_view secret, public_key, message, signature;
    };
    const std::vector<Vector> vectors = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    for (const auto& v : vectors) {
        const auto message = from_hex(v.message);
        const auto signature = binance::sign_ed25519_base64(seed_of(v.secret), message);
        EXPECT_EQ(signature.size(), 88u);
        EXPECT_EQ(signature, to_base64(from_hex(v.signature))) << v.secret;
        EXPECT_TRUE(openssl_verifies(raw_public_key(from_hex(v.public_key)).get(), signature, message));
        EXPECT_FALSE(openssl_verifies(raw_public_key(from_hex(v.public_key)).get(), signature, message + "!"));
    }
}

TEST(BinanceSigning, KeyTextsReadAsTheSameKey) {
    const std::string body = "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC";
    const std::vector<std::string> texts = {
        std::string(kRfc8410V1),
        body,  // no header and footer
        "-----BEGIN PRIVATE KEY-----\r\n" + body + "\r\n-----END PRIVATE KEY-----\r\n",
        "-----BEGIN PRIVATE KEY-----\n" + body.substr(0, 20) + "\n  " + body.substr(20) + " \n-----END PRIVATE KEY-----",
        std::string(kRfc8410V2),  // the public key attached: the private-key octet string is taken
        // Not PKCS#8: the last 32 bytes.
        to_base64(std::string(16, '\x01') + from_hex(kRfc8410Seed)),
        to_base64(from_hex(kRfc8410Seed)),
    };
    for (const auto& text : texts) {
        const auto seed = binance::read_ed25519_secret(text);
        ASSERT_TRUE(seed) << text << ": " << seed.error();
        EXPECT_EQ(*seed, seed_of(kRfc8410Seed)) << text;
    }
}

TEST(BinanceSigning, UnreadableKeysGiveTheirErrorsWithoutQuotingTheKey) {
    EXPECT_EQ(binance::read_ed25519_secret(to_base64(std::string(20, '\x5a'))).error(), "DER data too short");
    EXPECT_EQ(binance::read_ed25519_secret("").error(), "DER data too short");
    const std::vector<std::string> broken = {
        "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVh!",  // outside the alphabet
        "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVh",   // length
        "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdV==",  // non-zero trailing bits
        "MC4CAQAw=QYDK2VwBCIEINTuctv5E1hK1bbY8fdp+K06/nwoy/HU++CXqI9EdVhC",  // padding inside
        "MC4CAQAwBQYDK2VwBCIEINTuctv5E1hK1bbY8fdp-K06_nwoy_HU--CXqI9EdVhC",  // URL alphabet
    };
    for (const auto& text : broken) {
        const auto seed = binance::read_ed25519_secret(text);
        ASSERT_FALSE(seed) << text;
        EXPECT_EQ(seed.error().rfind("Invalid PEM base64: ", 0), 0u) << seed.error();
        EXPECT_EQ(seed.error().find("EdV"), std::string::npos) << seed.error();
        EXPECT_EQ(seed.error().find('!'), std::string::npos) << seed.error();
    }
    const auto auth = BinanceProvider().build_auth_message("key", "not base64 at all!");
    ASSERT_FALSE(auth);
    EXPECT_EQ(auth.error().rfind("Invalid PEM base64: ", 0), 0u);
}

TEST(BinanceLogon, RequestCarriesTheSignedTimestampAndOpenSslVerifiesIt) {
    const auto openssl_key = pem_key(std::string(kRfc8410V1));
    ASSERT_TRUE(openssl_key);
    const auto embedded_public = raw_public_key(from_hex(kRfc8410Public));
    for (const auto pem : {kRfc8410V1, kRfc8410V2}) {
        const auto text = binance::build_logon_request("vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A",
                                                       pem, 1649729878532);
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(text->find('\n'), std::string::npos);
        const auto request = *parse_json(*text);
        std::vector<std::string> keys, param_keys;
        for (const auto& [key, value] : request.items()) keys.push_back(key);
        for (const auto& [key, value] : request["params"].items()) param_keys.push_back(key);
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "method", "params"}));
        EXPECT_EQ(param_keys, (std::vector<std::string>{"apiKey", "recvWindow", "signature", "timestamp"}));
        EXPECT_EQ(request["params"]["recvWindow"], 10000);
        EXPECT_EQ(request["id"], "auth-1");
        EXPECT_EQ(request["method"], "session.logon");
        EXPECT_EQ(request["params"]["timestamp"], 1649729878532);
        const auto signature = request["params"]["signature"].get<std::string>();
        EXPECT_EQ(signature.size(), 88u);
        const std::string payload =
            "apiKey=vmPUZE6mv9SD5VNHk4HlWFsOr6aKE2zvsw0MuIgwCIPy6utIco14y7Ju91duEh8A&recvWindow=10000&timestamp=1649729878532";
        EXPECT_TRUE(openssl_verifies(openssl_key.get(), signature, payload));
        EXPECT_TRUE(openssl_verifies(embedded_public.get(), signature, payload));
    }
}

TEST(BinanceLogon, NowIsTheSameInThePayloadAndTheParameters) {
    const auto openssl_key = pem_key(std::string(kRfc8410V1));
    const auto text = BinanceProvider().build_auth_message("key with & and =", kRfc8410V1);
    ASSERT_TRUE(text);
    const auto request = *parse_json(*text);
    const auto timestamp = request["params"]["timestamp"].get<std::uint64_t>();
    EXPECT_GT(timestamp, 1'600'000'000'000u);
    EXPECT_EQ(request["params"]["apiKey"], "key with & and =");
    // Values are not escaped in the signed payload.
    EXPECT_TRUE(openssl_verifies(openssl_key.get(), request["params"]["signature"].get<std::string>(),
                                 "apiKey=key with & and =&recvWindow=10000&timestamp=" + std::to_string(timestamp)));
    // With the server's clock: the same request, timed by it.
    const auto later = BinanceProvider().build_auth_message_at("k", kRfc8410V1, std::chrono::milliseconds(-3000));
    ASSERT_TRUE(later);
    const auto moved = (*parse_json(*later))["params"]["timestamp"].get<std::int64_t>();
    EXPECT_NEAR(static_cast<double>(moved), static_cast<double>(timestamp) - 3000, 1000);
}

// The answers to the session's own requests, as the connection acts on them.
TEST(BinanceRequests, SessionAnswersTellAcceptanceRefusalAndWhatRetryingCanMend) {
    using Request = SessionAnswer::Request;
    const BinanceProvider binance;
    struct Case {
        const char* answer;
        std::optional<Request> request;  // none: not a session answer
        bool accepted;
        bool final;
        bool clock;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"id":"auth-1","status":200,"result":{"apiKey":"k"}})", Request::Logon, true, false, false, ""},
        {R"({"id":"auth-1","status":400,"error":{"code":-1021,"msg":"Timestamp for this request was 1000ms ahead of the server's time."}})",
         Request::Logon, false, false, true, "Timestamp for this request was 1000ms ahead of the server's time. (-1021)"},
        {R"({"id":"auth-1","status":401,"error":{"code":-1022,"msg":"Signature for this request is not valid."}})",
         Request::Logon, false, true, false, "Signature for this request is not valid. (-1022)"},
        {R"({"id":"auth-1","status":401,"error":{"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."}})",
         Request::Logon, false, true, false, "Invalid API-key, IP, or permissions for action. (-2015)"},
        {R"({"id":"auth-1","status":429,"error":{"code":-1003,"msg":"Too many requests."}})", Request::Logon, false,
         false, false, "Too many requests. (-1003)"},
        {R"({"id":"stream-1","status":200,"result":{}})", Request::AccountSubscription, true, false, false, ""},
        {R"({"id":"stream-1","status":400,"error":{"code":-2015,"msg":"x"}})", Request::AccountSubscription, false,
         true, false, "x (-2015)"},
        {R"({"id":"time-1","status":200,"result":{"serverTime":1656400526260}})", Request::ServerTime, true, false,
         false, ""},
        {R"({"id":"time-1","status":200,"result":{}})", Request::ServerTime, false, false, false, "the server's time answer holds no time"},
        {R"({"result":null,"id":1})", Request::PublicSubscription, true, false, false, ""},
        {R"({"error":{"code":2,"msg":"Invalid request: unknown stream"},"id":1})", Request::PublicSubscription, false,
         false, false, "Invalid request: unknown stream (2)"},
        {R"({"id":null,"status":401,"error":{"code":-2015,"msg":"Invalid API-key, IP, or permissions for action."}})",
         Request::Logon, false, true, false, "Invalid API-key, IP, or permissions for action. (-2015)"},
        {R"({"id":null,"status":400,"error":{"code":-1000,"msg":"An unknown error occurred."}})", std::nullopt},
        {R"({"id":"order-9","status":200,"result":{}})", std::nullopt},
        {R"({"e":"balanceUpdate"})", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto answer = binance.session_answer(*parse_json(c.answer));
        ASSERT_EQ(answer.has_value(), c.request.has_value()) << c.answer;
        if (!answer) continue;
        EXPECT_EQ(answer->request, *c.request) << c.answer;
        EXPECT_EQ(answer->accepted, c.accepted) << c.answer;
        EXPECT_EQ(answer->final, c.final) << c.answer;
        EXPECT_EQ(answer->clock, c.clock) << c.answer;
        EXPECT_EQ(answer->reason, c.reason) << c.answer;
    }
    EXPECT_EQ(binance.session_answer(*parse_json(R"({"id":"time-1","status":200,"result":{"serverTime":5}})"))->server_time,
              5);
    EXPECT_EQ(binance.server_time_request(), R"({"id":"time-1","method":"time"})");
    std::vector<std::string> symbols;
    for (int i = 0; i < 512; ++i) symbols.push_back("S" + std::to_string(i));
    EXPECT_FALSE(binance.subscription_refusal(symbols));
    symbols.push_back("s0");  // held once
    EXPECT_FALSE(binance.subscription_refusal(symbols));
    symbols.push_back("S512");
    EXPECT_TRUE(binance.subscription_refusal(symbols));
}

TEST(BinanceRequests, SubscriptionAndAccountStatus) {
    const BinanceProvider binance;
    EXPECT_EQ(binance.private_subscription_messages(),
              std::vector<std::string>{R"({"id":"stream-1","method":"userDataStream.subscribe"})"});
    const auto status = binance.account_status_request();
    ASSERT_TRUE(status);
    const auto request = *parse_json(*status);
    EXPECT_EQ(status->rfind(R"({"id":"account-1","method":"account.status","params":{"timestamp":)", 0), 0u) << *status;
    EXPECT_TRUE(request["params"]["timestamp"].is_number_unsigned());
}

}  // namespace
}  // namespace quintavo::providers
