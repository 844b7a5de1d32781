// korvel.trelvo.processors.skips: skipping sections.
//
// Each decorator declares one pre-processor on the section that answers
// (False, reason) when the section is to be skipped; the handler's start
// phase does the rest.  The conditions are kept as given and judged only
// when the section is about to run.

#include "support.h"

namespace korvel::skips {
namespace {

Name n_ProcessorDecorator{"ProcessorDecorator"}, n_pre{"pre"}, n_affix{"affix"}, n_condition{"condition"};
KwNames kw_pre{"pre"};


// ---------------------------------------------------------------------------
// The three skips

enum class Rule { Always, If, Unless };

// One row of fixed data per skip. The plain factory and the affix variant are both built from the
// same row, so the two forms share their parameters, default reason and verdict logic.
struct Skip {
    const char *name;            // the factory's name, also the inner function's
    // Settles three things that must agree: whether a condition parameter exists, how the inner
    // function's cells are laid out, and how the verdict is computed.
    Rule rule;
    const char *default_reason;
    const char *doc;
};

const Skip SKIP_IF = {
    "skipIf", Rule::If, "skipIf condition == True",
    "Skip a section when a condition is true\n"
    "\n"
    "The condition's truth is judged each time the section is about to run,\n"
    "so a list filled in later counts by its contents then.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    condition: skip when this is true\n"
    "    reason (str): the message shown for the skipped section\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a decorator for a section function or a test container class\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    @skipIf(sys.platform == 'win32', 'needs a POSIX host')\n"
    "    class tc_signals(Testcase):\n"
    "        ...\n"};

const Skip SKIP = {
    "skip", Rule::Always, "skip decorator",
    "Skip a section always\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    reason (str): the message shown for the skipped section\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a decorator for a section function or a test container class\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    @skip('waiting for the new firmware')\n"
    "    class tc_upgrade(Testcase):\n"
    "        ...\n"};

// Not the mirror image of skipIf: the condition itself becomes the verdict, without a truth test.
const Skip SKIP_UNLESS = {
    "skipUnless", Rule::Unless, "skipUnless condition == False",
    "Skip a section unless a condition holds\n"
    "\n"
    "Only the False object itself skips: 0, None and empty values let the\n"
    "section run.\n"
    "\n"
    "Arguments\n"
    "---------\n"
    "    condition: skip when this is False\n"
    "    reason (str): the message shown for the skipped section\n"
    "\n"
    "Returns\n"
    "-------\n"
    "    a decorator for a section function or a test container class\n"
    "\n"
    "Examples\n"
    "--------\n"
    "    @skipUnless(HAS_TRAFFIC_GENERATOR, 'no traffic generator')\n"
    "    class tc_throughput(Testcase):\n"
    "        ...\n"};

// The pre-processor of one skip: no arguments, and a new (verdict, reason)
// pair at every call; False as the verdict skips the section.
py::object make_inner(const Skip &skip, const char *entry_point, py::handle condition, py::handle reason,
                      const std::string &module) {
    // Gives the inner function the name a nested Python function would have, for example
    // "skipIf_affix.<locals>.skipIf" when it is made through the affix variant.
    std::string qualname = std::string(entry_point) + ".<locals>." + skip.name;
    Rule rule = skip.rule;
    // The layout depends on the rule: the reason is cell 0 for Always, but cell 1 after the
    // condition otherwise. The closure body below indexes by the same rule, so change both
    // together. For Always the condition handle is null and must stay out of the tuple.
    py::tuple cells = rule == Rule::Always ? py::tuple(py::make_tuple(reason)) : py::tuple(py::make_tuple(condition, reason));
    return make_closure(
        skip.name, {}, cells,
        [rule](Args &, const Cells &cells) -> py::object {
            if (rule == Rule::Always) return py::make_tuple(py::bool_(false), cells[0]);
            py::handle condition = cells[0], reason = cells[1];
            // The verdict is inverted because False means skip. A list that was empty at
            // decoration and holds one item now is true, so the verdict is False and the section
            // is skipped.
            if (rule == Rule::If) return py::make_tuple(py::bool_(!truthy(condition)), reason);
            // The object is passed on as it is. Turning it into a bool here would make 0 or None
            // into False and skip sections that are meant to run.
            return py::make_tuple(condition, reason);
        },
        module, qualname);
}

std::vector<Param> factory_params(const Skip &skip) {
    std::vector<Param> params;
    // The order sets how positional arguments bind: skipIf takes (condition, reason), while skip
    // takes (reason) alone.
    if (skip.rule != Rule::Always) params.emplace_back("condition");
    params.emplace_back("reason", py::str(skip.default_reason));
    return params;
}

py::object make_factory(const Globals &g, const Skip &skip, const std::string &module) {
    // The lambda keeps the row by reference, which holds because the rows are namespace constants.
    // The globals and module name are copied, since the originals are locals of the module's init
    // function.
    return make_function(
        skip.name, factory_params(skip),
        [g, &skip, module](Args &a) -> py::object {
            // Always declares no condition parameter, so there is none to look up; the null handle
            // is never read by make_inner under that rule.
            py::handle condition = skip.rule == Rule::Always ? py::handle() : a[n_condition];
            py::object inner = make_inner(skip, skip.name, condition, a[n::reason], module);
            // ProcessorDecorator is looked up at each call of the factory, not when the factory is
            // built.
            return call_method(g[n_ProcessorDecorator], n_pre, inner);
        },
        module, "", skip.doc);
}

// Builds the direct form, which takes the section as its first argument and applies the skip at
// once instead of returning a decorator.
py::object make_affix(const Globals &g, const Skip &skip, const std::string &module) {
    std::string name = std::string(skip.name) + "_affix";
    std::vector<Param> params = factory_params(skip);
    // The section goes in front of the shared parameters, so skipIf_affix binds (section,
    // condition, reason) and skip_affix binds (section, reason).
    params.insert(params.begin(), Param("section"));
    params.emplace_back("*args");
    params.emplace_back("**kwargs");
    return make_function(
        name, std::move(params),
        [g, &skip, module, name](Args &a) -> py::object {
            // Surplus arguments are accepted and dropped.
            py::handle condition = skip.rule == Rule::Always ? py::handle() : a[n_condition];
            py::object inner = make_inner(skip, name.c_str(), condition, a[n::reason], module);
            // Here the pre-processor is handed over inside a list, by keyword, whereas the factory
            // passes the bare function.
            py::list pre;
            pre.append(inner);
            return call_method_kw(g[n_ProcessorDecorator], n_affix, kw_pre, a[n::section], pre);
        },
        module);
}

}  // namespace
}  // namespace korvel::skips

PYBIND11_MODULE(skips, m) {
    using namespace korvel;
    using namespace korvel::skips;
    Globals g(m);
    std::string module = py::str(m.attr("__name__"));

    mark_infra(m);
    // Must be in place before a skip is first called, as the factories fetch it by name from the
    // globals at that point. Building them below does not need it.
    m.attr("ProcessorDecorator") = import_from("korvel.trelvo.processors.decorator", "ProcessorDecorator");

    m.attr("skipIf") = make_factory(g, SKIP_IF, module);
    m.attr("skip") = make_factory(g, SKIP, module);
    m.attr("skipUnless") = make_factory(g, SKIP_UNLESS, module);
    m.attr("skip_affix") = make_affix(g, SKIP, module);
    m.attr("skipIf_affix") = make_affix(g, SKIP_IF, module);
    m.attr("skipUnless_affix") = make_affix(g, SKIP_UNLESS, module);
    // These lines read back attributes set above, so they must come last. Each affix function is
    // then reachable in two ways, as skip_affix and as skip.affix.
    m.attr("skip").attr("affix") = m.attr("skip_affix");
    m.attr("skipIf").attr("affix") = m.attr("skipIf_affix");
    m.attr("skipUnless").attr("affix") = m.attr("skipUnless_affix");
}
