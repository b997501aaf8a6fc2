#!/usr/bin/env python3
"""Reads a .docx with python-docx and prints what the tests compare as JSON."""
import json
import sys

import docx
from docx.oxml.ns import qn


def run_of(run):
    sz = run._r.find(qn("w:rPr") + "/" + qn("w:sz")) if run._r.find(qn("w:rPr")) is not None else None
    return {
        "text": run.text,
        "bold": run.bold,
        "italic": run.italic,
        "size": run.font.size.pt if run.font.size is not None else None,
        "sz": sz.get(qn("w:val")) if sz is not None else None,
        "font": run.font.name,
    }


def paragraph_of(p):
    rule = p.paragraph_format.line_spacing_rule
    return {"text": p.text, "style": p.style.name if p.style is not None else None,
            "line_rule": str(rule) if rule is not None else None,
            "runs": [run_of(r) for r in p.runs]}


def cell_props(cell):
    tc_pr = cell._tc.tcPr
    fill = top = width = None
    if tc_pr is not None:
        shd = tc_pr.find(qn("w:shd"))
        fill = shd.get(qn("w:fill")) if shd is not None else None
        border = tc_pr.find(qn("w:tcBorders") + "/" + qn("w:top"))
        top = border.get(qn("w:sz")) if border is not None else None
        tcw = tc_pr.find(qn("w:tcW"))
        width = int(tcw.get(qn("w:w"))) if tcw is not None else None
    bold = [r.bold for p in cell.paragraphs for r in p.runs if r.text]
    sizes = [r.font.size.pt if r.font.size else None for p in cell.paragraphs for r in p.runs if r.text]
    return {"fill": fill, "top": top, "width": width, "bold": bold, "sizes": sizes}


def main(path):
    d = docx.Document(path)
    out = {
        "paragraphs": [paragraph_of(p) for p in d.paragraphs],
        "tables": [[[c.text for c in row.cells] for row in t.rows] for t in d.tables],
        "cells": [[[cell_props(c) for c in row.cells] for row in t.rows] for t in d.tables],
        "table_styles": [t.style.name if t.style is not None else None for t in d.tables],
        "sections": [{"left": s.left_margin, "right": s.right_margin, "top": s.top_margin,
                      "bottom": s.bottom_margin} for s in d.sections],
        "pictures": [{"cx": s.width, "cy": s.height} for s in d.inline_shapes],
        "styles": {name: {"size": d.styles[name].font.size.pt if d.styles[name].font.size else None,
                          "bold": d.styles[name].font.bold, "font": d.styles[name].font.name}
                   for name in ["Normal", "Body Text", "Table Normal", "Table Grid", "Heading 1",
                                "Heading 2", "Heading 3"]},
    }
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
