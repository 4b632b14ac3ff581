// Rendering a generated report of about 20 KB to HTML and to plain text, beside cmark rendering the
// same text to HTML as the reference of a mature renderer.
#include <benchmark/benchmark.h>
#include <cmark.h>
#include <malloc.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/report/markdown.h"
#include "core/report/report_html.h"

namespace {

// The HTML of a 20 KB report is over 128 KB, so by default glibc hands that memory back to the kernel
// after every run and faults it in again on the next; a long-running agent keeps its heap. Both
// renderers run on the same kept heap.
const bool kept_heap = [] {
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    return true;
}();

const std::string& report() {
    static const std::string text = [] {
        const std::string section =
            "## Compte rendu de consultation\n"
            "::center **Patient** : M. Dupont, né le 12.03.1961\n"
            "\n"
            "### Anamnèse\n"
            "Le patient consulte pour une *douleur thoracique* atypique depuis __trois jours__, sans "
            "irradiation.\n"
            "- Antécédents : HTA traitée, %red%diabète de type 2%red% mal équilibré\n"
            "- Traitement : metformine 1000 mg 2x/j, ramipril 5 mg\n"
            "  + allergie : %bg-yellow%pénicilline%bg-yellow%\n"
            "1. Examen clinique sans particularité, TA 145/90 mmHg\n"
            "2) Auscultation : ++souffle systolique++ 2/6 au foyer aortique\n"
            "> Avis cardiologique demandé, voir [lettre](https://exemple.ch/lettre) et `ECG`.\n"
            "\n"
            "| Paramètre | Valeur | Norme |\n"
            "|---|:---:|---:|\n"
            "| HbA1c | **8,1 %** | < 6,5 % |\n"
            "| LDL | 3,2 mmol/l | < 2,6<br>selon risque |\n"
            "| Créatinine | 88 µmol/l | 62-106 |\n"
            "\n"
            "---\n"
            "::right *Dr Martin*, médecin interne\n"
            "\n";
        std::string out;
        while (out.size() < 20 * 1024) {
            out += section;
        }
        return out;
    }();
    return text;
}

void RenderBlocks(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavorin::report_html::render_blocks(report()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report().size()));
}

void RenderParagraphs(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavorin::report_html::render_paragraphs(report()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report().size()));
}

void PlainText(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(tavorin::markdown::to_plain_text(report()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report().size()));
}

void CmarkHtml(benchmark::State& state) {
    for (auto _ : state) {
        std::unique_ptr<char, decltype(&std::free)> html{
            cmark_markdown_to_html(report().data(), report().size(), CMARK_OPT_DEFAULT), &std::free};
        benchmark::DoNotOptimize(html.get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * report().size()));
}

}  // namespace

BENCHMARK(RenderBlocks);
BENCHMARK(RenderParagraphs);
BENCHMARK(PlainText);
BENCHMARK(CmarkHtml);
