#pragma once

// Secrets of the options record (the cloud service password) live in the platform's protected credential
// storage, never in the settings file. Without a reachable Secret Service a secret is kept in memory for the
// session only, so that the program still works but nothing is written in the clear.

#include <memory>
#include <optional>
#include <string>

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The stored secret, or none.
    virtual std::optional<std::string> load(const std::string& key) = 0;
    // Stores the secret; an empty secret removes it.
    virtual void store(const std::string& key, const std::string& secret) = 0;
};

// The Secret Service through libsecret (attribute "key" under the program's own schema), with the
// in-memory session store behind it for when no service answers.
std::shared_ptr<CredentialStore> makeSystemCredentialStore();
// Secrets kept in memory only.
std::shared_ptr<CredentialStore> makeSessionCredentialStore();

// The store the options record uses; the system store unless another was installed.
std::shared_ptr<CredentialStore> credentialStore();
void setCredentialStore(std::shared_ptr<CredentialStore> store);
