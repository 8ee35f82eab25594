#!/usr/bin/python3
"""Draws the saver's two placeholder pictures: Mirl with a jetpack (WebP) and the wordmark (PNG).

Run from this folder: /usr/bin/python3 make_art.py  (needs python3-pil with WebP support).
"""
from PIL import Image, ImageDraw, ImageFont

SIZE = 512


def mirl():
    img = Image.new("RGBA", (SIZE, SIZE), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)
    # Jetpack flame, behind everything.
    d.polygon([(150, 330), (190, 330), (170, 470)], fill=(255, 150, 40, 230))
    d.polygon([(158, 330), (182, 330), (170, 420)], fill=(255, 230, 120, 255))
    # Jetpack.
    d.rounded_rectangle((130, 200, 210, 340), radius=24, fill=(120, 130, 150, 255), outline=(60, 66, 80, 255), width=6)
    # Body.
    d.ellipse((170, 150, 390, 390), fill=(245, 190, 70, 255), outline=(150, 100, 30, 255), width=8)
    # Visor.
    d.ellipse((250, 200, 370, 290), fill=(40, 70, 110, 255), outline=(20, 30, 50, 255), width=6)
    d.ellipse((275, 215, 310, 240), fill=(200, 230, 255, 200))
    # Arm reaching forward, feet trailing.
    d.line((360, 320, 430, 300), fill=(150, 100, 30, 255), width=18)
    d.ellipse((420, 285, 450, 315), fill=(245, 190, 70, 255))
    d.line((230, 380, 200, 430), fill=(150, 100, 30, 255), width=18)
    d.line((300, 385, 290, 440), fill=(150, 100, 30, 255), width=18)
    # Antenna.
    d.line((280, 155, 300, 95), fill=(150, 100, 30, 255), width=8)
    d.ellipse((288, 78, 318, 108), fill=(255, 90, 90, 255))
    img.save("mirl-jetpack-glide.webp", "WEBP", lossless=True)


def wordmark():
    font = ImageFont.truetype("/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf", 120)
    text = "talvane"
    left, top, right, bottom = font.getbbox(text)
    pad = 10
    img = Image.new("RGBA", (right - left + 2 * pad, bottom - top + 2 * pad), (0, 0, 0, 0))
    ImageDraw.Draw(img).text((pad - left, pad - top), text, font=font, fill=(255, 255, 255, 215))
    img.save("talvane-wordmark.png")


if __name__ == "__main__":
    mirl()
    wordmark()
