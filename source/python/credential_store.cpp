/*
 * Keeps secrets by key, either in the desktop's Secret Service or in a map in memory. The system
 * store writes each secret to its own session store as well as to the service, and after the first
 * service error it uses the session store alone until it is destroyed. The options code reaches
 * whichever store is installed through credentialStore, which creates the system store on first
 * use. Each store guards its state with its own mutex, and a separate one guards the installed
 * pointer.
 */
#include "python/credential_store.h"

#include <libsecret/secret.h>

#include <iostream>
#include <map>
#include <mutex>

namespace {

class SessionCredentialStore : public CredentialStore {
public:
    std::optional<std::string> load(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto found = secrets_.find(key);
        if (found == secrets_.end())
            return std::nullopt;
        return found->second;
    }

    void store(const std::string& key, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        if (secret.empty())
            secrets_.erase(key);
        else
            secrets_[key] = secret;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> secrets_;
};

// The schema name and the "key" attribute are both part of the match when libsecret looks an item
// up, so changing either makes secrets stored earlier unfindable. The static lifetime lets
// libsecret be given a plain pointer on every call.
const SecretSchema* passwordSchema() {
    static const SecretSchema schema = {
        "com.tavisol.Corvantis.Settings",
        SECRET_SCHEMA_NONE,
        {
            {"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error)
            g_error_free(error);
    }
};

// The Secret Service, with the session store taking over for the rest of the session once the service
// fails to answer (no session bus, no keyring, a locked collection that cannot be unlocked headless).
class SystemCredentialStore : public CredentialStore {
public:
    std::optional<std::string> load(const std::string& key) override {
        std::lock_guard lock(mutex_);
        if (available_) {
            ErrorHolder holder;
            gchar* secret = secret_password_lookup_sync(passwordSchema(), nullptr, &holder.error, "key", key.c_str(),
                                                        nullptr);
            if (!holder.error) {
                // Null without an error means the service answered but has no such item, so the
                // service stays in use.
                if (!secret)
                    return session_.load(key);
                std::string value = secret;
                secret_password_free(secret);
                return value;
            }
            // A lookup that finds no service is not worth a warning: nothing is lost, and every start-up looks.
            available_ = false;
        }
        return session_.load(key);
    }

    void store(const std::string& key, const std::string& secret) override {
        std::lock_guard lock(mutex_);
        // Written to memory before the service is tried, so a secret given in this session can
        // still be loaded if the service fails now or later.
        session_.store(key, secret);
        if (!available_) {
            // The user is told once, when a secret they gave cannot be kept beyond the session.
            if (!secret.empty() && !warned_) {
                warned_ = true;
                std::cerr << "Warning: secure credential storage is not available; passwords are kept for this "
                             "session only"
                          << std::endl;
            }
            return;
        }
        ErrorHolder holder;
        // Clearing a key that has no item is not an error in libsecret, so it does not switch the
        // service off.
        if (secret.empty()) {
            secret_password_clear_sync(passwordSchema(), nullptr, &holder.error, "key", key.c_str(), nullptr);
        } else {
            const std::string label = "Corvantis " + key;
            secret_password_store_sync(passwordSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                       nullptr, &holder.error, "key", key.c_str(), nullptr);
        }
        if (holder.error)
            unavailable(holder.error);
    }

private:
    // Called with the mutex held. Setting warned_ keeps store from printing its own warning
    // afterwards; a failed lookup leaves it unset, so the next non-empty secret still triggers
    // that one.
    void unavailable(const GError* error) {
        available_ = false;
        warned_ = true;
        std::cerr << "Warning: secure credential storage is not available (" << (error ? error->message : "")
                  << "); passwords are kept for this session only" << std::endl;
    }

    std::mutex mutex_;
    bool available_ = true;
    bool warned_ = false;
    SessionCredentialStore session_;
};

std::mutex storeMutex;
std::shared_ptr<CredentialStore> installed;

}  // namespace

std::shared_ptr<CredentialStore> makeSystemCredentialStore() { return std::make_shared<SystemCredentialStore>(); }

std::shared_ptr<CredentialStore> makeSessionCredentialStore() { return std::make_shared<SessionCredentialStore>(); }

std::shared_ptr<CredentialStore> credentialStore() {
    std::lock_guard lock(storeMutex);
    if (!installed)
        installed = makeSystemCredentialStore();
    return installed;
}

// Installing null makes the next credentialStore call create a fresh system store. Callers that
// already hold the previous store keep it alive through their shared pointer.
void setCredentialStore(std::shared_ptr<CredentialStore> store) {
    std::lock_guard lock(storeMutex);
    installed = std::move(store);
}
