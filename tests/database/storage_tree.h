// The storage tree of twenty records that the archive index tests index:
// six call recordings, four voice mails, three faxes (pdf and tiff), four
// instant messages with "/" in their addresses, and three call-associated
// data files with nine values, two of which share a call. Each record is a
// data file beside its description, written under root/storage/<qv>/<type>/
// 2010/05/06 (qv1 unless given) and handed over, parsed, as the decoder
// hands it to the index.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/database/description_parser.h"

namespace db_test {

struct Storage_Tree {
    std::vector<std::string> paths; // the data files, in the order handed over
    std::string cad_call_text;      // the call that two cad files share
};

// Writes the records and calls add for each, appending to tree; failures are
// gtest failures.
inline void WriteStorageTree(const std::string& root,
                             const std::function<void(const std::string&, DescriptionParser&)>& add,
                             Storage_Tree& tree, const std::string& qv = "qv1")
{
    const std::string kTime = "<timestamp year=\"2010\" month=\"5\" day=\"6\" hour=\"7\" min=\"8\" sec=\"9\"/>";
    const std::string anna = "<user boxId=\"1\" dbId=\"1\" name=\"Anna\"/>";
    const std::string bob = "<user boxId=\"1\" dbId=\"2\" name=\"Bob\"/>";
    const std::string carl = "<user boxId=\"1\" dbId=\"3\" name=\"Carl\"/>";
    const std::string cad_call = "<info id=\"319975138117\"/>";
    auto from = [](const std::string& p) { return "<from>" + p + "</from>"; };
    auto to = [](const std::string& p) { return "<to>" + p + "</to>"; };
    auto external = [](const std::string& a) { return "<external address=\"" + a + "\"/>"; };
    auto cad = [](const std::vector<std::string>& values) {
        std::string d;
        for (const std::string& v : values)
            d += "<record name=\"" + v.substr(0, 1) + "\" type=\"t\" value=\"" + v + "\" description=\"about " + v +
                "\"/>";
        return d;
    };
    const struct {
        const char* type;
        const char* ext;
        std::string parties;
        std::string info;
        std::string data;
    } records[] = {
        {"callrec", ".wav", from(anna) + to(external("0049301234")), "<info id=\"1\" duration=\"35\"/>", "x"},
        {"callrec", ".wav",
         from(bob) + to("<group boxId=\"5\" dbId=\"1\" name=\"Sales\" agentboxId=\"1\" agentdbId=\"1\" "
                        "agentname=\"Anna\"/>"),
         "<info id=\"2\"/>", "x"},
        {"callrec", ".wav", from(external("+4930999")) + to(bob), "<info id=\"3\"/>", "x"},
        {"callrec", ".wav", from(anna) + to(bob + carl), "<info id=\"4\"/>", "x"},
        {"callrec", ".wav", from("<group boxId=\"5\" dbId=\"2\" name=\"Support\"/>") + to(external("0711")),
         "<info id=\"5\"/>", "x"},
        {"callrec", ".wav", from(carl), "", "x"},
        {"vm", ".wav", from(external("0301")) + to(anna), "", "x"},
        {"vm", ".wav", from(external("0302")) + to(anna), "", "x"},
        {"vm", ".wav", from(external("0303")) + to(anna), "", "x"},
        {"vm", ".wav", from(external("0304")) + to(anna), "", "x"},
        {"fax", ".pdf", from(external("0401")) + to(bob), "<info format=\"pdf\"/>", "x"},
        {"fax", ".tif", from(external("0402")) + to(bob), "<info format=\"tiff\"/>", "x"},
        {"fax", ".tif", from(external("0403")) + to(bob), "", "x"},
        {"im", ".txt", from(anna) + to(external("bob@x.org/phone")), "", "hi"},
        {"im", ".txt", from(anna) + to(external("bob@x.org")), "", "hi"},
        {"im", ".txt", from(anna) + to(external("eve@x.org/a/b")), "", "hi"},
        {"im", ".txt", from(anna) + to(external("eve@x.org")), "", "hi"},
        {"cad", ".dat", from(anna), cad_call, cad({"a1", "b1", "c1"})},
        {"cad", ".dat", from(anna), "<info id=\"7\"/>", cad({"a2", "b2", "c2"})},
        {"cad", ".dat", from(anna), cad_call, cad({"c3", "d3", "e3"})},
    };
    int n = 0;
    for (const auto& r : records) {
        ++n;
        const std::string timestamp = n == 6 ? "" : kTime;
        const std::string dir = (root + "/storage/" + qv + "/" + std::string(r.type) + "/2010/05/06");
        std::filesystem::create_directories(dir);
        char name[16];
        snprintf(name, sizeof name, "%012d", n);
        const std::string path = dir + "/" + name + r.ext;
        std::ofstream(path, std::ios::binary) << r.data;
        std::ofstream(dir + "/" + name + ".descr")
            << "<description><data type=\"" << r.type << "\">" << timestamp << r.parties << r.info
            << "</data></description>";
        DescriptionParser d((dir + "/" + name + ".descr").c_str());
        ASSERT_TRUE(d.Parse()) << n;
        ASSERT_EQ(d.GetFileExtension(), r.ext) << n;
        if (r.info == cad_call)
            tree.cad_call_text = d.GetCallInfo().call_id_text.c_str();
        add(path, d);
        tree.paths.push_back(path);
    }
}

} // namespace db_test
