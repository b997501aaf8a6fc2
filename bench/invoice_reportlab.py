#!/usr/bin/python3
"""The invoice of invoice_bench laid out with ReportLab, as the yardstick.

Page 1: A4, 18 mm margins, the header blocks, a 5-column position table of 10 positions
with header shading and grid, the summary. Page 2: the QR bill alone (separator lines,
receipt and payment part texts, the QR code drawn with ReportLab's own QrCodeWidget at
error correction M with the Swiss cross on top). Liberation Sans Narrow embedded.

    invoice_reportlab.py warm <runs>   median ms of warm builds
    invoice_reportlab.py cold          ms of the first build, with the font registration
"""
import io
import statistics
import sys
import time

from reportlab.graphics import renderPDF
from reportlab.graphics.barcode.qr import QrCodeWidget
from reportlab.graphics.shapes import Drawing
from reportlab.lib import colors
from reportlab.lib.pagesizes import A4
from reportlab.lib.styles import ParagraphStyle, getSampleStyleSheet
from reportlab.lib.units import mm
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.platypus import (BaseDocTemplate, Frame, Indenter, PageBreak, PageTemplate,
                                Paragraph, Spacer, Table, TableStyle)

FONT_DIR = "/usr/share/fonts/truetype/liberation/"
PAYLOAD = "\n".join([
    "SPC", "0200", "1", "CH4431999123000889012", "S", "Druckerei Muster AG", "Bahnhofstrasse",
    "12", "8001", "Zürich", "CH", "", "", "", "", "", "", "", "1967.50", "CHF", "S",
    "Bäckerei Sonnenschein GmbH", "Seestrasse", "4", "8800", "Thalwil", "CH", "QRR",
    "210000000003139471430009017", "Rechnung RE-2026-0042", "EPD"])


def register_fonts():
    pdfmetrics.registerFont(TTFont("ArialNarrow", FONT_DIR + "LiberationSansNarrow-Regular.ttf"))
    pdfmetrics.registerFont(TTFont("ArialNarrow-Bold", FONT_DIR + "LiberationSansNarrow-Bold.ttf"))


def money(value):
    return "CHF " + f"{value:,.2f}".replace(",", "'")


def draw_bill(canvas):
    ink = colors.black
    canvas.setStrokeColor(ink)
    canvas.setLineWidth(0.5)
    canvas.setDash(2, 2)
    canvas.line(0, 105 * mm, 210 * mm, 105 * mm)
    canvas.line(62 * mm, 0, 62 * mm, 105 * mm)
    canvas.setDash()

    def lines(x, y, title, texts, size=8):
        canvas.setFont("ArialNarrow-Bold", size - 2 if size == 8 else 6)
        canvas.drawString(x * mm, y * mm, title)
        canvas.setFont("ArialNarrow", size)
        for i, text in enumerate(texts):
            canvas.drawString(x * mm, (y - 3.5 * (i + 1)) * mm, text)

    canvas.setFont("ArialNarrow-Bold", 11)
    canvas.drawString(5 * mm, 95 * mm, "Empfangsschein")
    lines(5, 90, "Konto / Zahlbar an",
          ["CH44 3199 9123 0008 8901 2", "Druckerei Muster AG", "Bahnhofstrasse 12",
           "8001 Zürich"])
    lines(5, 70, "Referenz", ["21 00000 00003 13947 14300 09017"])
    lines(5, 62, "Zahlbar durch", ["Bäckerei Sonnenschein GmbH", "Seestrasse 4", "8800 Thalwil"])
    lines(5, 33, "Währung", ["CHF"])
    lines(22, 33, "Betrag", ["1 967.50"])
    canvas.setFont("ArialNarrow-Bold", 6)
    canvas.drawString(38 * mm, 20 * mm, "Annahmestelle")
    canvas.setFont("ArialNarrow-Bold", 11)
    canvas.drawString(67 * mm, 95 * mm, "Zahlteil")

    widget = QrCodeWidget(PAYLOAD, barLevel="M", barBorder=0)
    x0, y0, x1, y1 = widget.getBounds()
    size = 46 * mm
    drawing = Drawing(size, size, transform=[size / (x1 - x0), 0, 0, size / (y1 - y0), 0, 0])
    drawing.add(widget)
    renderPDF.draw(drawing, canvas, 67 * mm, 30.6 * mm)
    # The Swiss cross, 7 mm, in the middle of the code.
    cx, cy = 67 * mm + size / 2, 30.6 * mm + size / 2
    canvas.setFillColor(colors.white)
    canvas.rect(cx - 3.5 * mm, cy - 3.5 * mm, 7 * mm, 7 * mm, stroke=0, fill=1)
    canvas.setFillColor(ink)
    canvas.rect(cx - 3.2 * mm, cy - 3.2 * mm, 6.4 * mm, 6.4 * mm, stroke=0, fill=1)
    canvas.setFillColor(colors.white)
    canvas.rect(cx - 0.6 * mm, cy - 2.2 * mm, 1.2 * mm, 4.4 * mm, stroke=0, fill=1)
    canvas.rect(cx - 2.2 * mm, cy - 0.6 * mm, 4.4 * mm, 1.2 * mm, stroke=0, fill=1)
    canvas.setFillColor(ink)
    lines(67, 23, "Währung", ["CHF"], size=10)
    lines(87, 23, "Betrag", ["1 967.50"], size=10)
    lines(118, 97, "Konto / Zahlbar an",
          ["CH44 3199 9123 0008 8901 2", "Druckerei Muster AG", "Bahnhofstrasse 12",
           "8001 Zürich"], size=10)
    lines(118, 75, "Referenz", ["21 00000 00003 13947 14300 09017"], size=10)
    lines(118, 66, "Zusätzliche Informationen", ["Rechnung RE-2026-0042"], size=10)
    lines(118, 56, "Zahlbar durch", ["Bäckerei Sonnenschein GmbH", "Seestrasse 4",
                                     "8800 Thalwil"], size=10)


def build():
    ink = colors.HexColor("#15201d")
    base = getSampleStyleSheet()
    body = ParagraphStyle("ZelmoBody", parent=base["BodyText"], fontName="ArialNarrow",
                          fontSize=11, leading=15, textColor=ink, spaceBefore=0, spaceAfter=0)
    title = ParagraphStyle("ZelmoTitle", parent=body, fontName="ArialNarrow-Bold", fontSize=22,
                           leading=26)

    def on_page(canvas, doc):
        if doc.page == 1:
            for markup, style, x, y, w, h in [
                    ("Rechnung", title, 18, 18, 174, 13),
                    ("Rechnungsnummer: RE-2026-0042<br/>Datum: 05.03.2026<br/>Status: Offen",
                     body, 18, 32, 174, 15),
                    ("Druckerei Muster AG<br/>Bahnhofstrasse 12<br/>8001 Zürich", body, 18, 48,
                     60, 30),
                    ("Bäckerei Sonnenschein GmbH<br/>Seestrasse 4<br/>8800 Thalwil", body, 132,
                     48, 60, 30)]:
                p = Paragraph(markup, style)
                _, ph = p.wrap(w * mm, h * mm)
                p.drawOn(canvas, x * mm, A4[1] - y * mm - min(ph, h * mm))
        else:
            draw_bill(canvas)

    out = io.BytesIO()
    doc = BaseDocTemplate(out, pagesize=A4, leftMargin=18 * mm, rightMargin=18 * mm,
                          topMargin=18 * mm, bottomMargin=18 * mm)
    frame = Frame(18 * mm, 18 * mm, 174 * mm, 261 * mm, id="normal", leftPadding=0,
                  rightPadding=0, topPadding=0, bottomPadding=0)
    doc.addPageTemplates([PageTemplate(id="Page", frames=[frame], onPage=on_page)])
    rows = [["Position", "Artikel", "Leistung", "Menge", "Total"]]
    total = 0.0
    for i in range(10):
        line = 120.0 + i * 15.5
        total += line
        rows.append([str(i + 1), Paragraph("Produkt", body),
                     Paragraph(f"A-{100 + i} · Flyer A5, 4/4-farbig, Variante {i + 1}", body),
                     "500 Stück", money(line)])
    widths = [w * 174 / 184 * mm for w in (14, 32, 84, 24, 30)]
    table = Table(rows, colWidths=widths, hAlign="LEFT", repeatRows=1)
    table.setStyle(TableStyle([
        ("TEXTCOLOR", (0, 0), (-1, -1), ink), ("FONTNAME", (0, 1), (-1, -1), "ArialNarrow"),
        ("FONTSIZE", (0, 0), (-1, -1), 11), ("ALIGN", (3, 0), (-1, -1), "RIGHT"),
        ("VALIGN", (0, 0), (-1, -1), "TOP"), ("BOTTOMPADDING", (0, 0), (-1, -1), 0),
        ("TOPPADDING", (0, 0), (-1, -1), 0),
        ("BACKGROUND", (0, 0), (-1, 0), colors.HexColor("#f7f8f3")),
        ("FONTNAME", (0, 0), (-1, 0), "ArialNarrow-Bold"),
        ("GRID", (0, 0), (-1, -1), 0.4, colors.HexColor("#d7ded8"))]))
    tax = round(round(total, 2) * 8.1 / 100, 2)
    summary = Table([["Beschreibung", "Betrag"], ["Zwischentotal exkl. MWST", money(total)],
                     ["MWST 8.1 %", money(tax)], ["Total inkl. MWST", money(total + tax)]],
                    colWidths=[62 * mm, 25 * mm], hAlign="LEFT")
    summary.setStyle(TableStyle([
        ("TEXTCOLOR", (0, 0), (-1, -1), ink), ("FONTNAME", (0, 0), (-1, -1), "ArialNarrow"),
        ("FONTSIZE", (0, 0), (-1, -1), 11), ("ALIGN", (1, 0), (-1, -1), "RIGHT"),
        ("GRID", (0, 0), (-1, -1), 0.4, colors.HexColor("#d7ded8"))]))
    doc.build([Spacer(1, 86 * mm), table, Spacer(1, 8 * mm), Indenter(left=87 * mm), summary,
               Indenter(left=-87 * mm), PageBreak(), Spacer(1, 1)])
    return out.getvalue()


def main():
    mode = sys.argv[1]
    if mode == "cold":
        start = time.perf_counter()
        register_fonts()
        build()
        print(f"{(time.perf_counter() - start) * 1000:.3f}")
        return
    runs = int(sys.argv[2])
    register_fonts()
    build()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        build()
        times.append((time.perf_counter() - start) * 1000)
    print(f"{statistics.median(times):.3f}")


if __name__ == "__main__":
    main()
