// SPDX-License-Identifier: Apache-2.0
// The running module must serve exactly the interface that data/dbus describes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <sstream>

#include "support/files.h"
#include "support/private_bus.h"
#include "vimo/core/members.h"

namespace vimo::testing {
namespace {

struct Arg {
    std::string name;
    std::string type;
    std::string direction;
    bool operator==(const Arg&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Arg& arg)
{
    return out << arg.direction << " " << arg.name << ":" << arg.type;
}

/// interface → method → arguments in order.
using Interfaces = std::map<std::string, std::map<std::string, std::vector<Arg>>>;

std::map<std::string, std::string> attributes(const std::string& text)
{
    static const std::regex kAttribute(R"re(([A-Za-z_:-]+)\s*=\s*"([^"]*)")re");
    std::map<std::string, std::string> result;
    for (std::sregex_iterator it(text.begin(), text.end(), kAttribute), end; it != end; ++it)
        result[(*it)[1]] = (*it)[2];
    return result;
}

// Reads interfaces, methods and their arguments from introspection XML; comments,
// signals, properties and annotations are skipped. Method arguments without a
// direction are "in", as the format defines.
Interfaces parseInterfaces(std::string xml)
{
    static const std::regex kComment(R"(<!--[\s\S]*?-->)");
    static const std::regex kTag(
        R"re(<(/?)(interface|method|signal|property|arg)\b([^>]*?)(/?)>)re");
    xml = std::regex_replace(xml, kComment, "");
    Interfaces result;
    std::string interface;
    std::string method;
    bool inMethod = false;
    for (std::sregex_iterator it(xml.begin(), xml.end(), kTag), end; it != end; ++it) {
        const bool closing = (*it)[1] == "/";
        const bool selfClosing = (*it)[4] == "/";
        const std::string tag = (*it)[2];
        auto attrs = attributes((*it)[3]);
        if (tag == "interface") {
            interface = closing ? "" : attrs["name"];
            if (!closing) result[interface];
        } else if (tag == "method") {
            inMethod = !closing && !selfClosing;
            if (!closing) {
                method = attrs["name"];
                result[interface][method];
            }
        } else if (tag == "signal" || tag == "property") {
            // Arguments of signals are not method arguments.
            if (!closing && !selfClosing) inMethod = false;
        } else if (tag == "arg" && inMethod) {
            const std::string direction = attrs.count("direction") ? attrs["direction"] : "in";
            result[interface][method].push_back(Arg{attrs["name"], attrs["type"], direction});
        }
    }
    return result;
}

Interfaces ours(const Interfaces& all)
{
    Interfaces result;
    for (const auto& [name, methods] : all)
        if (name.rfind("org.tervon.", 0) == 0) result[name] = methods;
    return result;
}

std::string described()
{
    return ReadText(std::string(VIMO_SOURCE_DIR) + "/data/dbus/org.tervon.KeyModule1.xml");
}

TEST(IntrospectionXml, ParserReadsDirectionsAndSkipsComments)
{
    const auto parsed = parseInterfaces(R"(<node><!-- <interface name="x.Hidden"/> -->
      <interface name="a.B">
        <method name="M"><arg type="u" name="n"/><arg name="r" direction="out" type="ay"/></method>
        <signal name="S"><arg type="s" name="z"/></signal>
        <method name="Empty"/>
      </interface></node>)");
    ASSERT_EQ(parsed.size(), 1u);
    const auto& methods = parsed.at("a.B");
    EXPECT_EQ(methods.size(), 2u);
    EXPECT_EQ(methods.at("M"), (std::vector<Arg>{{"n", "u", "in"}, {"r", "ay", "out"}}));
    EXPECT_TRUE(methods.at("Empty").empty());
}

TEST(IntrospectionXml, DescriptionHasTheSixInterfacesWithNamedArguments)
{
    const auto file = ours(parseInterfaces(described()));
    const std::map<std::string, std::size_t> expected{
        {"org.tervon.KeyModule1", 5},
        {"org.tervon.KeyModule1.Session", 3},
        {"org.tervon.KeyModule1.Manager", 4},
        {"org.tervon.KeyModule1.Cryptographic", 21},
        {"org.tervon.KeyModule1.Certificate", 2},
        {"org.tervon.KeyModule1.TLCP", 2},
    };
    ASSERT_EQ(file.size(), expected.size());
    for (const auto& [name, count] : expected) {
        ASSERT_TRUE(file.count(name)) << name;
        EXPECT_EQ(file.at(name).size(), count) << name;
        for (const auto& [method, args] : file.at(name))
            for (const auto& arg : args) {
                EXPECT_FALSE(arg.name.empty()) << name << "." << method;
                EXPECT_FALSE(arg.type.empty()) << name << "." << method;
                EXPECT_TRUE(arg.direction == "in" || arg.direction == "out")
                    << name << "." << method;
            }
    }
}

// The typed member table that client calls and the module's registration share must be
// the description, member for member, with the same argument types and names in the same
// order.
TEST(IntrospectionXml, MemberTableIsTheDescription)
{
    const auto file = ours(parseInterfaces(described()));
    std::map<std::string, std::map<std::string, bus::MemberRow>> table;
    for (const auto& row : bus::AllMembers()) {
        std::string pathAsName = row.path.substr(1);
        std::replace(pathAsName.begin(), pathAsName.end(), '/', '.');
        EXPECT_EQ(row.interface, pathAsName) << row.member << " is called on another object";
        EXPECT_TRUE(table[row.interface].emplace(row.member, row).second) << row.member << " twice";
    }
    for (const auto& [interface, methods] : file) {
        SCOPED_TRACE(interface);
        ASSERT_TRUE(table.count(interface));
        EXPECT_EQ(table.at(interface).size(), methods.size());
        for (const auto& [method, args] : methods) {
            ASSERT_TRUE(table.at(interface).count(method)) << method << " is not in the table";
            std::string in;
            std::string out;
            std::vector<std::string> inNames;
            std::vector<std::string> outNames;
            for (const auto& arg : args) {
                (arg.direction == "in" ? in : out) += arg.type;
                (arg.direction == "in" ? inNames : outNames).push_back(arg.name);
            }
            const bus::MemberRow& row = table.at(interface).at(method);
            EXPECT_EQ(row.in, in) << method;
            EXPECT_EQ(row.out, out) << method;
            EXPECT_EQ(row.inNames, inNames) << method;
            EXPECT_EQ(row.outNames, outNames) << method;
        }
    }
    EXPECT_EQ(table.size(), file.size());
}

class Introspection : public ModuleTest {};

TEST_F(Introspection, EveryObjectServesExactlyItsDescribedInterface)
{
    const auto file = ours(parseInterfaces(described()));
    for (const bus::Object& object : {bus::kRoot, bus::kSession, bus::kManager, bus::kCryptographic,
                                      bus::kCertificate, bus::kTlcp}) {
        SCOPED_TRACE(object.path);
        const bus::Object introspectable{object.path, "org.freedesktop.DBus.Introspectable"};
        auto xml = Call<std::string>(introspectable, "Introspect");
        ASSERT_TRUE(xml) << xml.error().message;
        const auto served = ours(parseInterfaces(std::get<0>(*xml)));
        ASSERT_EQ(served.size(), 1u) << std::get<0>(*xml);
        ASSERT_TRUE(served.count(object.interface)) << std::get<0>(*xml);
        const auto& servedMethods = served.at(object.interface);
        const auto& describedMethods = file.at(object.interface);
        for (const auto& [method, args] : describedMethods) {
            ASSERT_TRUE(servedMethods.count(method)) << method << " is not served";
            EXPECT_EQ(servedMethods.at(method), args) << method;
        }
        for (const auto& [method, args] : servedMethods)
            EXPECT_TRUE(describedMethods.count(method)) << method << " is served but not described";
    }
}

}  // namespace
}  // namespace vimo::testing
