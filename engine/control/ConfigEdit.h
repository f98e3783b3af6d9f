#pragma once
// One edit of the session client's configuration for a scope: the setters
// inside it write the edit set, and the outermost end makes it live, so a
// connected client reconnects once. Any client with configBeginEdit and
// configEndEdit (LIPC::Client, IQPControlProcessor); null makes no edit.

template <typename Client>
class CConfigEdit
{
public:
    explicit CConfigEdit(Client* client) : mClient(client)
    {
        if (mClient != nullptr)
            mClient->configBeginEdit();
    }
    ~CConfigEdit()
    {
        if (mClient != nullptr)
            mClient->configEndEdit();
    }
    CConfigEdit(const CConfigEdit&) = delete;
    CConfigEdit& operator=(const CConfigEdit&) = delete;

private:
    Client* mClient;
};
