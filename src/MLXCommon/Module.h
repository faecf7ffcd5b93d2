#pragma once
// A tree of named child modules and parameter arrays, with dotted parameter paths
// ("layers.3.selfAttn.qProj.scales").
//
//   struct Block : Module {
//       Linear proj{4, 8, true};
//       Block() { registerModule("proj", proj); }
//   };
//   block.update({{"proj.weight", w}});      // names relative to the module, unknown names ignored
//
// Parameters are replaced only while no computation uses the module.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "MLXCommon/Array.h"

namespace MLXCommon {

using WeightMap = std::map<std::string, Array>;

class Module {
public:
    Module() = default;
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Every parameter at every depth, trainable or frozen, by dotted path.
    std::vector<std::pair<std::string, Array*>> parameters();
    std::vector<std::pair<std::string, const Array*>> parameters() const;
    std::vector<std::pair<std::string, Module*>> children() const;

    // Replaces the parameters named in `weights` (paths relative to this module); names
    // without a parameter are ignored and shapes are not checked.
    void update(const WeightMap& weights);
    // Replaces every parameter by what `transform` makes of it.
    void mapParameters(const std::function<Array(const std::string& path, const Array&)>& transform);

    // Freezes this module and its children, all parameters.
    void freeze();
    bool isFrozen() const { return frozen_; }

    // Bytes of every parameter array at its stored size.
    std::int64_t parameterMemoryBytes() const;
    // Every parameter becomes an empty int32 array; then the compute-buffer cache is cleared.
    void clearParameters();

protected:
    void registerParameter(std::string name, Array& parameter);
    void registerModule(std::string name, Module& child);
    // A child held by a pointer that may be swapped (a float layer replaced by a quantised one).
    void registerModule(std::string name, std::function<Module*()> child);
    // A list of children, named name.0, name.1, ...
    template <class M>
    void registerModules(std::string name, std::vector<std::unique_ptr<M>>& list) {
        listChildren_.emplace_back(std::move(name), [&list] {
            std::vector<Module*> out;
            for (auto& m : list) out.push_back(m.get());
            return out;
        });
    }
    // Called after parameters were replaced, so derived forms can be rebuilt.
    virtual void parametersChanged() {}

private:
    void collect(const std::string& prefix, std::vector<std::pair<std::string, Array*>>& out) const;
    void freezeTree();

    std::vector<std::pair<std::string, Array*>> parameters_;
    std::vector<std::pair<std::string, std::function<Module*()>>> children_;
    std::vector<std::pair<std::string, std::function<std::vector<Module*>()>>> listChildren_;
    bool frozen_ = false;
};

} // namespace MLXCommon
