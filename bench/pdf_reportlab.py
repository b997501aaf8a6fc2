#!/usr/bin/python3
"""The quote page of pdf_bench laid out with ReportLab, as the yardstick.

Same page: A4, 18 mm margins, the logo (logo.png of `pdf_bench fixtures`) 34 mm wide at
the top right, the five header blocks, a 5-column position table with header shading and
grid, the summary table, Liberation Sans Narrow embedded.

    pdf_reportlab.py <logo.png> <positions> warm <runs>   median ms of warm builds
    pdf_reportlab.py <logo.png> <positions> cold          ms of the first build, with the
                                                          font registration it needs
Warm builds register the fonts once before the timed runs.
"""
import io
import statistics
import sys
import time
from xml.sax.saxutils import escape

from reportlab.lib import colors
from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import ParagraphStyle, getSampleStyleSheet
from reportlab.lib.units import mm
from reportlab.lib.utils import ImageReader
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.platypus import (BaseDocTemplate, Frame, Indenter, PageTemplate, Paragraph,
                                Spacer, Table, TableStyle)

FONT_DIR = "/usr/share/fonts/truetype/liberation/"


def register_fonts():
    pdfmetrics.registerFont(TTFont("ArialNarrow", FONT_DIR + "LiberationSansNarrow-Regular.ttf"))
    pdfmetrics.registerFont(TTFont("ArialNarrow-Bold", FONT_DIR + "LiberationSansNarrow-Bold.ttf"))


def money(value):
    text = f"{abs(value):,.2f}".replace(",", "'")
    return "CHF " + ("-" if value < 0 else "") + text


def build(logo_path, positions):
    ink = colors.HexColor("#15201d")
    base = getSampleStyleSheet()
    title = ParagraphStyle("ZelmoTitle", parent=base["Title"], fontName="ArialNarrow-Bold",
                           fontSize=22, leading=26, textColor=ink, alignment=0)
    body = ParagraphStyle("ZelmoBody", parent=base["BodyText"], fontName="ArialNarrow",
                          fontSize=11, leading=15, textColor=ink, spaceBefore=0, spaceAfter=0)
    logo = ImageReader(logo_path)
    logo_w, logo_h = logo.getSize()

    def block(canvas, markup, style, x, y, w, h):
        p = Paragraph(markup, style)
        _, ph = p.wrap(w * mm, h * mm)
        top = A4[1] - y * mm
        p.drawOn(canvas, x * mm, top - ph if ph <= h * mm else top - h * mm)

    def on_page(canvas, doc):
        width = 34 * mm
        height = width * logo_h / logo_w
        canvas.drawImage(logo, 158 * mm, A4[1] - 8 * mm - height, width, height, mask="auto")
        if doc.page != 1:
            return
        block(canvas, "Offerte", title, 18, 18, 174, 13)
        block(canvas, "Offertennummer: OF-2026-0042<br/>Datum: 05.03.2026", body, 18, 32, 174, 15)
        block(canvas, "Druckerei Muster AG<br/>Bahnhofstrasse 12<br/>8001 Zürich<br/>044 123 45 67"
              "<br/>info@druckerei-muster.ch", body, 18, 48, 60, 30)
        block(canvas, "Bäckerei Sonnenschein GmbH<br/>Frau R. Sonnenschein<br/>Dorfstrasse 3"
              "<br/>3000 Bern", body, 132, 48, 60, 30)
        block(canvas, "<b>Betreff</b><br/>" + escape("Flyer und Broschüren für die Frühlingsaktion"),
              body, 18, 79, 174, 20)

    out = io.BytesIO()
    doc = BaseDocTemplate(out, pagesize=A4, leftMargin=18 * mm, rightMargin=18 * mm,
                          topMargin=18 * mm, bottomMargin=18 * mm)
    frame = Frame(18 * mm, 18 * mm, 174 * mm, 261 * mm, id="normal", leftPadding=0,
                  rightPadding=0, topPadding=0, bottomPadding=0)
    doc.addPageTemplates([PageTemplate(id="First", frames=[frame], onPage=on_page),
                          PageTemplate(id="Later", frames=[frame], onPage=on_page)])

    rows = [["Position", "Artikel", "Leistung", "Menge", "Total"]]
    total = 0.0
    for n in range(1, positions + 1):
        line = 123.45 * n
        total += line
        name = "Broschüre A5, 16 Seiten" if n % 3 == 0 else "Flyer A4 beidseitig"
        rows.append([str(n), Paragraph("Produkt", body),
                     Paragraph(escape(f"A-{n} · {name}"), body), f"{250 * n} Stück", money(line)])
    widths = [w * 174 / 184 * mm for w in (14, 32, 84, 24, 30)]
    table = Table(rows, colWidths=widths, hAlign="LEFT", repeatRows=1)
    common = [
        ("TEXTCOLOR", (0, 0), (-1, -1), ink),
        ("FONTNAME", (0, 1), (-1, -1), "ArialNarrow"),
        ("FONTSIZE", (0, 0), (-1, -1), 11),
        ("ALIGN", (3, 0), (-1, -1), "RIGHT"),
        ("VALIGN", (0, 0), (-1, -1), "TOP"),
        ("BOTTOMPADDING", (0, 0), (-1, -1), 0),
        ("ALIGN", (0, 0), (2, -1), "LEFT"),
        ("TOPPADDING", (0, 0), (-1, -1), 0),
        ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#f7f8f3")),
        ("FONTNAME", (0, 0), (-1, 0), "ArialNarrow-Bold"),
        ("ALIGN", (0, 0), (0, -1), "CENTER"),
        ("GRID", (0, 0), (-1, -1), 0.4, colors.HexColor("#d7ded8")),
    ]
    table.setStyle(TableStyle(common))
    tax = round(round(total, 2) * 8.1 / 100, 2)
    summary_rows = [["Beschreibung", "Betrag"], ["Zwischentotal exkl. MWST", money(total)],
                    ["MWST 8.1 %", money(tax)], ["Total inkl. MWST", money(round(total, 2) + tax)]]
    summary = Table(summary_rows, colWidths=[62 * mm, 25 * mm], hAlign="LEFT")
    summary.setStyle(TableStyle([
        ("TEXTCOLOR", (0, 0), (-1, -1), ink),
        ("FONTNAME", (0, 1), (-1, -1), "ArialNarrow"),
        ("FONTSIZE", (0, 0), (-1, -1), 11),
        ("ALIGN", (1, 0), (-1, -1), "RIGHT"),
        ("VALIGN", (0, 0), (-1, -1), "TOP"),
        ("BOTTOMPADDING", (0, 0), (-1, -1), 0),
        ("ALIGN", (0, 0), (0, -1), "LEFT"),
        ("TOPPADDING", (0, 0), (-1, -1), 0),
        ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#f7f8f3")),
        ("FONTNAME", (0, 0), (-1, 0), "ArialNarrow-Bold"),
        ("GRID", (0, 0), (-1, -1), 0.4, colors.HexColor("#d7ded8")),
        ("FONTNAME", (0, -1), (-1, -1), "ArialNarrow-Bold"),
    ]))
    story = [Spacer(1, 86 * mm), table, Spacer(1, 8 * mm), Indenter(left=87 * mm), summary,
             Indenter(left=-87 * mm)]
    doc.build(story)
    return out.getvalue()


def main():
    logo_path, positions, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if mode == "cold":
        start = time.perf_counter()
        register_fonts()
        build(logo_path, positions)
        print(f"{(time.perf_counter() - start) * 1000:.3f}")
        return
    runs = int(sys.argv[4])
    register_fonts()
    build(logo_path, positions)
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        build(logo_path, positions)
        times.append((time.perf_counter() - start) * 1000)
    print(f"{statistics.median(times):.3f}")


if __name__ == "__main__":
    main()
