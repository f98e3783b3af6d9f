/*
 * Implements the session views. ClientSession finds its toggle model by a cross-cast of itself,
 * and LIPCClientSession forwards each query to its LIPC::Client, answering empty or false when
 * there is none. sessionText decodes a bounded UTF-8 byte buffer into a JUCE string, replacing
 * each bad byte with U+FFFD.
 */
#include "ClientSession.h"

#include "ClientTableList.h"
#include "lipc/lipc_client.h"

#include <cstring>
#include <vector>

namespace Kivo {

ToggleClientTableListModel* ClientSession::getToggleModel() const
{
    // Non-null only when the concrete session also derives ToggleClientTableListModel; the
    // const_cast lets a const query return a usable pointer.
    return dynamic_cast<ToggleClientTableListModel*>(const_cast<ClientSession*>(this));
}

// The client's own queries copy the entries under their own bounds and never
// wait for the session's registration lock; a client that is not connected
// answers empty.
std::deque<LIPC::ClientEntry> LIPCClientSession::getClientEntries(int clientType) const
{
    return client != nullptr ? client->getClientEntries(clientType) : std::deque<LIPC::ClientEntry>{};
}

std::deque<LIPC::ClientEntry> LIPCClientSession::getConnectedClients(const LIPC::ClientID& id, int clientType) const
{
    return client != nullptr ? client->getConnectedClients(clientType, id) : std::deque<LIPC::ClientEntry>{};
}

bool LIPCClientSession::getClientEntryCopy(const LIPC::ClientID& id, LIPC::ClientEntry& entry) const
{
    if (client == nullptr || !id.isDefined())
        return false;
    // Copied into a std::string so that the client gets a null-terminated text.
    const std::string text(id.view());
    return client->getClientEntryCopy(text.c_str(), entry);
}

ToggleClientTableListModel* LIPCClientSession::getToggleModel() const
{
    // Here the client itself, not the adapter, is cast.
    return dynamic_cast<ToggleClientTableListModel*>(const_cast<LIPC::Client*>(client));
}

juce::String sessionText(const char* bytes, std::size_t maxBytes)
{
    if (bytes == nullptr)
        return {};
    const auto* s = reinterpret_cast<const unsigned char*>(bytes);
    // Stops at the first NUL or at maxBytes, so an unterminated buffer is read no further than
    // maxBytes.
    const std::size_t n = ::strnlen(bytes, maxBytes);
    std::vector<juce::juce_wchar> out;
    out.reserve(n + 1);
    std::size_t i = 0;
    while (i < n)
    {
        const unsigned char c = s[i];
        std::uint32_t cp = 0;
        std::size_t len = 0;
        std::uint32_t min = 0;
        // Lead bytes 0xC0, 0xC1, 0xF5 to 0xFF and stray continuation bytes match no case and leave
        // len 0, which fails below.
        if (c < 0x80)
        {
            cp = c;
            len = 1;
        }
        else if (c >= 0xC2 && c <= 0xDF)
        {
            cp = c & 0x1Fu;
            len = 2;
            min = 0x80;
        }
        else if (c >= 0xE0 && c <= 0xEF)
        {
            cp = c & 0x0Fu;
            len = 3;
            min = 0x800;
        }
        else if (c >= 0xF0 && c <= 0xF4)
        {
            cp = c & 0x07u;
            len = 4;
            min = 0x10000;
        }
        // A sequence cut off by the end of the text fails here.
        bool ok = len > 0 && i + len <= n;
        for (std::size_t k = 1; ok && k < len; ++k)
        {
            if ((s[i + k] & 0xC0u) != 0x80u)
                ok = false;
            else
                cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        // Rejects overlong forms (E0 80 80 gives 0, below 0x800), surrogates and values past
        // 0x10FFFF (F4 90 80 80 gives 0x110000); E2 82 AC passes as 0x20AC.
        if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok)
        {
            out.push_back(static_cast<juce::juce_wchar>(cp));
            i += len;
        }
        else
        {
            // Only one byte is skipped so that the next byte gets its own try: E2 41 gives U+FFFD
            // and then 'A'.
            out.push_back(0xFFFD);
            ++i;
        }
    }
    // The terminating zero that CharPointer_UTF32 reads up to.
    out.push_back(0);
    return juce::String(juce::CharPointer_UTF32(out.data()));
}

} // namespace Kivo
