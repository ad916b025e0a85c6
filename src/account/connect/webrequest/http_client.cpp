#include "account/connect/webrequest/http_client.h"

#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace quintavo::connect {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Outcome = tl::expected<HttpResponse, HttpFailure>;

// The awaiting task's completion handler behind one virtual call. It posts
// to the task's own executor and clears the task's cancellation slot there,
// where the slot is used, before resuming the task.
class Completion {
public:
    virtual ~Completion() = default;
    virtual void post(error_code ec, Outcome outcome) && = 0;
};

template <class Handler>
class CompletionOf final : public Completion {
public:
    explicit CompletionOf(Handler handler) : handler_(std::move(handler)) {}
    void post(error_code ec, Outcome outcome) && override {
        auto executor = asio::get_associated_executor(handler_);
        auto slot = asio::get_associated_cancellation_slot(handler_);
        asio::post(executor, [handler = std::move(handler_), slot, ec, outcome = std::move(outcome)]() mutable {
            if (slot.is_connected()) slot.clear();
            std::move(handler)(ec, std::move(outcome));
        });
    }

private:
    Handler handler_;
};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equals_ignoring_case(text.substr(0, prefix.size()), prefix);
}

// RFC 9110 token characters.
bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) == std::string_view::npos) return false;
    }
    return true;
}

// No control characters but tab: a line break would let a value smuggle
// further headers or a second request onto the connection.
bool is_valid_header_value(std::string_view value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

bool is_followed_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    std::uint64_t id = 0;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    HttpRequest request;  // owns the body curl sends from
    std::string ca_file;
    std::string response;
    bool too_large = false;
    // The head being received: its status, whether it redirects, and
    // whether the final head (the one whose body is the answer) is complete.
    long head_status = 0;
    bool head_has_location = false;
    std::optional<std::uint64_t> head_length;
    bool final_head_done = false;
    char error[CURL_ERROR_SIZE] = {};
    std::unique_ptr<Completion> completion;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        t->head_status = 0;
        t->head_has_location = false;
        t->head_length.reset();
        t->final_head_done = false;
        if (auto space = line.find(' '); space != std::string_view::npos) {
            const auto code = line.substr(space + 1);
            std::from_chars(code.data(), code.data() + code.size(), t->head_status);
        }
    } else if (line == "\r\n" || line == "\n") {
        t->final_head_done = t->head_status >= 200 && !(is_followed_redirect(t->head_status) && t->head_has_location);
    } else if (starts_with_ignoring_case(line, "location:")) {
        t->head_has_location = true;
    } else if (starts_with_ignoring_case(line, "content-length:")) {
        auto value = line.substr(15);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) t->head_length = length;
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (t->response.size() + bytes > t->request.max_body_bytes) {
        t->too_large = true;
        return 0;  // curl ends the transfer with a write error
    }
    t->response.append(data, bytes);
    if (t->request.on_body_chunk) t->request.on_body_chunk(bytes, t->head_length);
    return bytes;
}

// Adds the setting's authorities to the system's for each TLS connection.
CURLcode add_extra_authorities(CURL*, void* ssl_ctx, void* user) {
    const auto* t = static_cast<const Transfer*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (X509_STORE_load_file(store, t->ca_file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

HttpFailure sending_error(std::string message) { return HttpFailure{HttpFailure::Stage::Sending, std::move(message)}; }

bool has_header(const HttpRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers)
        if (equals_ignoring_case(n, name)) return true;
    return false;
}

tl::expected<std::unique_ptr<Transfer>, HttpFailure> prepare(HttpRequest request) {
    for (const auto& [name, value] : request.headers) {
        if (!is_valid_header_name(name)) return tl::make_unexpected(sending_error("invalid HTTP header name"));
        if (!is_valid_header_value(value))
            return tl::make_unexpected(sending_error(fmt::format("invalid value for HTTP header {}", name)));
    }
    // curl reads the address as a C string: a NUL would cut it short.
    if (request.url.find('\0') != std::string::npos)
        return tl::make_unexpected(sending_error(curl_easy_strerror(CURLE_URL_MALFORMAT)));

    auto t = std::make_unique<Transfer>();
    t->request = std::move(request);
    t->easy = curl_easy_init();
    if (!t->easy) return tl::make_unexpected(sending_error(curl_easy_strerror(CURLE_FAILED_INIT)));

    const HttpRequest& r = t->request;
    for (const auto& [name, value] : r.headers) {
        // "Name;" is curl's form for a header with an empty value.
        const auto line = value.empty() ? name + ";" : name + ": " + value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Headers curl would add of its own accord.
    if (!has_header(r, "Accept")) t->header_list = curl_slist_append(t->header_list, "Accept:");
    if (!has_header(r, "Expect")) t->header_list = curl_slist_append(t->header_list, "Expect:");
    if (r.body && !has_header(r, "Content-Type")) t->header_list = curl_slist_append(t->header_list, "Content-Type:");

    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // The address comes from outside: never file:, ftp: or the like.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, r.https_redirects_only ? "https" : "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    // Nothing is shared between requests, not even a connection.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.max_body_bytes));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    if (const char* extra = std::getenv("QUINTAVO_CA_FILE"); extra && *extra) {
        t->ca_file = extra;
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_extra_authorities);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, t.get());
    }

    if (r.method == HttpMethod::Post || r.body) {
        // A bodiless POST still says Content-Length: 0.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body ? r.body->data() : "");
    }
    switch (r.method) {
    case HttpMethod::Get:
        if (r.body) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
        else curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
    case HttpMethod::Post:
        break;
    case HttpMethod::Put:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
        break;
    case HttpMethod::Delete:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    return t;
}

}  // namespace

// Drives every transfer on one thread of its own. Each request holds the
// engine, so it is destroyed (and its thread joined) only once no transfer
// is left to finish, never on its own thread.
class HttpEngine {
public:
    HttpEngine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        thread_ = std::thread([this] { run(); });
    }

    ~HttpEngine() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        thread_.join();
        curl_multi_cleanup(multi_);
    }

    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    std::uint64_t next_id() { return next_id_.fetch_add(1); }

    void submit(std::unique_ptr<Transfer> t) {
        {
            std::lock_guard lock(mutex_);
            incoming_.push_back(std::move(t));
        }
        curl_multi_wakeup(multi_);
    }

    void cancel(std::uint64_t id) {
        {
            std::lock_guard lock(mutex_);
            cancelled_.push_back(id);
        }
        curl_multi_wakeup(multi_);
    }

private:
    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> incoming;
            std::vector<std::uint64_t> cancelled;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
                incoming.swap(incoming_);
                cancelled.swap(cancelled_);
            }
            for (auto& t : incoming) {
                if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
                    complete(std::move(t), {}, tl::make_unexpected(sending_error("cannot start the request")));
                    continue;
                }
                const auto id = t->id;
                active_.emplace(id, std::move(t));
            }
            for (auto id : cancelled) {
                auto node = active_.extract(id);
                if (node.empty()) continue;  // finished meanwhile
                curl_multi_remove_handle(multi_, node.mapped()->easy);
                complete(std::move(node.mapped()), asio::error::operation_aborted,
                         tl::make_unexpected(sending_error("aborted")));
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                CURL* easy = message->easy_handle;
                const CURLcode result = message->data.result;
                char* raw_private = nullptr;
                curl_easy_getinfo(easy, CURLINFO_PRIVATE, &raw_private);
                auto* raw = reinterpret_cast<Transfer*>(raw_private);
                curl_multi_remove_handle(multi_, easy);
                auto node = active_.extract(raw->id);
                finish(std::move(node.mapped()), result);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
        // No request holds the engine any more: whatever is left is abandoned.
        for (auto& [id, t] : active_) curl_multi_remove_handle(multi_, t->easy);
        active_.clear();
    }

    static void finish(std::unique_ptr<Transfer> t, CURLcode result) {
        if (result == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
            auto body = std::move(t->response);
            complete(std::move(t), {}, HttpResponse{status, std::move(body)});
            return;
        }
        HttpFailure error;
        if (t->too_large || result == CURLE_FILESIZE_EXCEEDED) {
            error = {HttpFailure::Stage::ReadingBody,
                     fmt::format("the response body exceeds {} bytes", t->request.max_body_bytes)};
        } else {
            error = {t->final_head_done ? HttpFailure::Stage::ReadingBody : HttpFailure::Stage::Sending,
                     t->error[0] ? std::string(t->error) : std::string(curl_easy_strerror(result))};
        }
        complete(std::move(t), {}, tl::make_unexpected(std::move(error)));
    }

    // The transfer's handles are released before the task resumes.
    static void complete(std::unique_ptr<Transfer> t, error_code ec, Outcome outcome) {
        auto completion = std::move(t->completion);
        t.reset();
        std::move(*completion).post(ec, std::move(outcome));
    }

    CURLM* multi_ = nullptr;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex mutex_;  // guards incoming_, cancelled_ and stopping_
    std::vector<std::unique_ptr<Transfer>> incoming_;
    std::vector<std::uint64_t> cancelled_;
    bool stopping_ = false;
    std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // engine thread only
    std::thread thread_;
};

HttpClient::HttpClient() : engine_(std::make_shared<HttpEngine>()) {}

async::Task<tl::expected<HttpResponse, HttpFailure>> HttpClient::request(HttpRequest request) const {
    auto prepared = prepare(std::move(request));
    if (!prepared) co_return tl::make_unexpected(std::move(prepared.error()));
    // Held by the frame until the answer is in: the engine outlives its
    // transfers. The closure takes a plain pointer: GCC 12 destroys a
    // temporary closure's captured copies twice inside co_await.
    const std::shared_ptr<HttpEngine> held = engine_;
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, Outcome)>(
        [engine = held.get()](auto handler, std::unique_ptr<Transfer> t) {
            t->id = engine->next_id();
            auto slot = asio::get_associated_cancellation_slot(handler);
            if (slot.is_connected()) slot.assign([engine, id = t->id](asio::cancellation_type) { engine->cancel(id); });
            t->completion = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
            engine->submit(std::move(t));
        },
        asio::use_awaitable, std::move(*prepared));
}

}  // namespace quintavo::connect
