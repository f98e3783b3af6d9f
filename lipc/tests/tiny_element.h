/*
 * An in-memory element tree in which each Element owns its children through unique_ptr and keeps
 * its attributes as name/value text pairs in the order first set. Setters store every value as
 * text, and getters find it by a linear scan and parse it on each call, returning the caller's
 * fallback only when the name is absent. Children are found by tag, first match or every match, as
 * raw pointers that live as long as their parent.
 */
#pragma once
// A small element type with just the calls the client configuration's XML
// code makes of juce::XmlElement, so that the library's tests and fuzzer
// need no XML library.

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lipctest {

// Just what the serialization asks of an element.
struct Text
{
    std::string s;
    std::string toStdString() const { return s; }
};

class Element
{
public:
    explicit Element(std::string tagName) : tag(std::move(tagName)) {}

    void setAttribute(const char* name, const std::string& value) { set(name, value); }
    void setAttribute(const char* name, const char* value) { set(name, value); }
    void setAttribute(const char* name, int value) { set(name, std::to_string(value)); }
    void setAttribute(const char* name, double value)
    {
        char text[64];
        // "%.17g" writes enough digits for strtod in getDoubleAttribute to read back the same
        // double; 0.1 is stored as "0.10000000000000001".
        std::snprintf(text, sizeof text, "%.17g", value);
        set(name, text);
    }
    bool hasAttribute(const char* name) const { return find(name) != nullptr; }
    Text getStringAttribute(const char* name) const
    {
        const std::string* v = find(name);
        // An absent attribute gives empty text, the same as one set to "".
        return Text{v != nullptr ? *v : std::string()};
    }
    int getIntAttribute(const char* name, int fallback) const
    {
        const std::string* v = find(name);
        // A present value that is not a number yields atoi's 0, not the fallback.
        return v != nullptr ? std::atoi(v->c_str()) : fallback;
    }
    double getDoubleAttribute(const char* name, double fallback) const
    {
        const std::string* v = find(name);
        return v != nullptr ? std::strtod(v->c_str(), nullptr) : fallback;
    }
    bool getBoolAttribute(const char* name, bool fallback) const
    {
        const std::string* v = find(name);
        if (v == nullptr)
            return fallback;
        // Only "1" and "true" read as true; any other present text, such as "TRUE", reads as false
        // rather than the fallback.
        return *v == "1" || *v == "true";
    }
    bool hasTagName(const char* name) const { return tag == name; }
    Element* createNewChildElement(const char* name)
    {
        children.push_back(std::make_unique<Element>(name));
        // The returned pointer survives later additions, since growing the vector moves the
        // unique_ptrs, not the elements.
        return children.back().get();
    }
    Element* getChildByName(const char* name) const
    {
        for (const auto& c : children)
            if (c->tag == name)
                return c.get();
        return nullptr;
    }
    std::vector<Element*> getChildIterator() const
    {
        std::vector<Element*> out;
        for (const auto& c : children)
            out.push_back(c.get());
        return out;
    }
    std::vector<Element*> childrenNamed(const char* name) const
    {
        std::vector<Element*> out;
        for (const auto& c : children)
            if (c->tag == name)
                out.push_back(c.get());
        return out;
    }

    std::string tag;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::unique_ptr<Element>> children;

private:
    // Setting a name again overwrites its value in place, so each name appears at most once.
    void set(const char* name, std::string value)
    {
        for (auto& a : attributes)
            if (a.first == name)
            {
                a.second = std::move(value);
                return;
            }
        attributes.emplace_back(name, std::move(value));
    }
    const std::string* find(const char* name) const
    {
        for (const auto& a : attributes)
            if (a.first == name)
                return &a.second;
        return nullptr;
    }
};

} // namespace lipctest
