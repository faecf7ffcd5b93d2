/*
 * Walks a tree of modules that hold pointers to their parameters, not copies. Reading collects
 * dotted paths from the root down; update goes the opposite way, stripping one name from the paths
 * at each level. Mapping and clearing both go through update, so the parametersChanged hook runs
 * for them too.
 */
#include "MLXCommon/Module.h"

#include "MLXCommon/Memory.h"

namespace MLXCommon {

void Module::registerParameter(std::string name, Array& parameter) { parameters_.emplace_back(std::move(name), &parameter); }

void Module::registerModule(std::string name, Module& child) {
    // Keeps a reference only, so the child must live as long as this module.
    children_.emplace_back(std::move(name), [&child] { return &child; });
}

void Module::registerModule(std::string name, std::function<Module*()> child) {
    children_.emplace_back(std::move(name), std::move(child));
}

std::vector<std::pair<std::string, Module*>> Module::children() const {
    std::vector<std::pair<std::string, Module*>> out;
    for (const auto& [name, get] : children_) {
        // Asked afresh at each call, so a swapped child is seen; a null one is left out.
        if (Module* m = get()) out.emplace_back(name, m);
    }
    for (const auto& [name, get] : listChildren_) {
        const auto list = get();
        for (std::size_t i = 0; i < list.size(); ++i) {
            // A null entry is skipped but still uses up its index: a list of a, null, c gives
            // name.0 and name.2.
            if (list[i]) out.emplace_back(name + "." + std::to_string(i), list[i]);
        }
    }
    return out;
}

void Module::collect(const std::string& prefix, std::vector<std::pair<std::string, Array*>>& out) const {
    for (const auto& [name, parameter] : parameters_) out.emplace_back(prefix + name, parameter);
    for (const auto& [name, child] : children()) child->collect(prefix + name + ".", out);
}

std::vector<std::pair<std::string, Array*>> Module::parameters() {
    std::vector<std::pair<std::string, Array*>> out;
    collect("", out);
    return out;
}

std::vector<std::pair<std::string, const Array*>> Module::parameters() const {
    std::vector<std::pair<std::string, Array*>> all;
    collect("", all);
    return {all.begin(), all.end()};
}

void Module::update(const WeightMap& weights) {
    if (weights.empty()) return;
    bool changed = false;
    for (const auto& [name, parameter] : parameters_) {
        const auto found = weights.find(name);
        if (found != weights.end()) {
            *parameter = found->second;
            changed = true;
        }
    }
    // Runs once per module whose own parameters were replaced, before the children are updated.
    if (changed) parametersChanged();
    for (const auto& [name, child] : children()) {
        const std::string prefix = name + ".";
        WeightMap sub;
        // The map is sorted, so names under one child form a single run. The dot in the prefix
        // keeps "layers.1." from catching "layers.10.weight".
        for (auto it = weights.lower_bound(prefix); it != weights.end() && it->first.starts_with(prefix); ++it) {
            sub.emplace(it->first.substr(prefix.size()), it->second);
        }
        child->update(sub);
    }
}

void Module::mapParameters(const std::function<Array(const std::string&, const Array&)>& transform) {
    WeightMap replaced;
    // All results are computed before the first parameter is replaced, so transform sees only old
    // values.
    for (auto& [path, parameter] : parameters()) replaced.emplace(path, transform(path, *parameter));
    update(replaced);
}

void Module::freezeTree() {
    frozen_ = true;
    for (const auto& [name, child] : children()) child->freezeTree();
}

void Module::freeze() { freezeTree(); }

std::int64_t Module::parameterMemoryBytes() const {
    std::int64_t total = 0;
    for (const auto& [path, parameter] : parameters()) total += static_cast<std::int64_t>(parameter->nbytes());
    return total;
}

void Module::clearParameters() {
    mapParameters([](const std::string&, const Array&) { return Array::zeros({0}, DType::int32); });
    Memory::clearCache();
}

} // namespace MLXCommon
