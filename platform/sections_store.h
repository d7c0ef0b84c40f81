#pragma once
// A settings store held in memory: the values of one file, or of a record
// about to be read back through the preferences' loader. Save() keeps them.
#include <string>
#include <utility>

#include "platform/file_settings_store.h"

namespace hbt {

class SectionsStore : public SettingsStore {
public:
    explicit SectionsStore(SettingsSections sections = {}) : sections_(std::move(sections)) {}

    int32_t GetInt(const std::string& section, const std::string& name, int32_t defaultValue) const override {
        const SettingsValue* value = Find(section, name);
        return value && std::holds_alternative<int32_t>(*value) ? std::get<int32_t>(*value) : defaultValue;
    }
    std::wstring GetString(const std::string& section, const std::string& name,
                           const std::wstring& defaultValue) const override {
        const SettingsValue* value = Find(section, name);
        return value && std::holds_alternative<std::wstring>(*value) ? std::get<std::wstring>(*value) : defaultValue;
    }
    void SetInt(const std::string& section, const std::string& name, int32_t value) override {
        sections_[section][name] = value;
    }
    void SetString(const std::string& section, const std::string& name, const std::wstring& value) override {
        sections_[section][name] = value;
    }
    bool Save() override { return true; }
    void Reload() override {}  // nothing beneath it to read again

    const SettingsSections& Sections() const { return sections_; }

private:
    const SettingsValue* Find(const std::string& section, const std::string& name) const {
        const auto s = sections_.find(section);
        if (s == sections_.end()) return nullptr;
        const auto v = s->second.find(name);
        return v == s->second.end() ? nullptr : &v->second;
    }

    SettingsSections sections_;
};

}  // namespace hbt
